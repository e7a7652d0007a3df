// PLATFORM_I2C_PROTOCOL handles on model::I2cBus.
#include "vp/I2c.h"

#include "vp/HandleDatabase.h"

#include "Internal.h"

namespace vp {

namespace {

// Exposes each simulated I2C bus to drivers as a PLATFORM_I2C_PROTOCOL instance installed on its
// own handle, and logs every call made through it. The EFIAPI thunks get only the protocol
// pointer, so HandleOf maps it back to its I2cHandle by scanning the current platform's I2C
// handles. Each thunk then opens a ServiceCall, appends an I2cRecord and, unless the call is
// blocked, forwards to the handle's Configure or Transfer. Configure sets the bit rate that
// Transfer later uses to advance the platform clock as bits cross the modelled wire, and tests
// read the log back through Transfers and ConfigureValues.
const EFI_GUID kI2cGuid = PLATFORM_I2C_PROTOCOL_GUID;

// Compares protocol addresses linearly; a pointer that matches no handle is reported as a failure
// and yields null, while with no current platform it yields null without a report.
I2cHandle *HandleOf(PLATFORM_I2C_PROTOCOL *This) {
  Platform *platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return nullptr;
  }
  for (I2cHandle *handle : platform->I2cHandles()) {
    if (handle->Protocol() == This) {
      return handle;
    }
  }
  VP_FAIL() << "PLATFORM_I2C_PROTOCOL member called with This = " << This
                << ", which is no I2C handle of the current platform";
  return nullptr;
}

// Fills the reserved slots so that calling any of them is reported as a failure; it takes no
// arguments and returns nothing.
VOID EFIAPI I2cUnused(VOID) { VP_FAIL() << "a reserved slot of PLATFORM_I2C_PROTOCOL was called"; }

EFI_STATUS EFIAPI I2cConfigure(PLATFORM_I2C_PROTOCOL *This, UINTN Value) {
  ServiceCall call("I2cConfigure", ServiceKind::Boot);
  I2cHandle *handle = HandleOf(This);
  // An unknown This is turned away before any record exists, so it never shows in a handle's log;
  // a blocked call still returns the ServiceCall's status rather than EFI_INVALID_PARAMETER.
  if (handle == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  // The record is added before the block check, so refused and fault-injected calls are logged as
  // well.
  I2cRecord &record = handle->Add("I2cConfigure");
  record.Value = Value;
  record.Faulted = call.Faulted();
  if (call.Blocked()) {
    record.Status = call.Status();
    return call.Status();
  }
  // Configure's result is both the logged status and, through Done, the returned one.
  record.Status = handle->Configure(Value);
  return call.Done(record.Status);
}

EFI_STATUS EFIAPI I2cTransfer(PLATFORM_I2C_PROTOCOL *This, UINTN SlaveAddress, UINTN *WriteLength,
                              VOID *WriteBuffer, UINTN *ReadLength, VOID *ReadBuffer, UINTN ReadFlag) {
  ServiceCall call("I2cTransfer", ServiceKind::Boot);
  I2cHandle *handle = HandleOf(This);
  if (handle == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  I2cRecord &record = handle->Add("I2cTransfer");
  record.SlaveAddress = SlaveAddress;
  record.ReadFlag = ReadFlag;
  // Written bytes are captured before Transfer validates anything, so a rejected transfer still
  // logs what was offered; a null length or buffer leaves Write empty.
  if (WriteLength != nullptr && WriteBuffer != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(WriteBuffer);
    record.Write.assign(bytes, bytes + *WriteLength);
  }
  // Only a nonzero ReadFlag records the length: ReadFlag 0 with *ReadLength 4 logs 0.
  record.ReadRequested = (ReadFlag != 0 && ReadLength != nullptr) ? *ReadLength : 0;
  if (call.Blocked()) {
    record.Status = call.Status();
    record.Faulted = call.Faulted();
    return call.Status();
  }
  // Transfer fills the record's Status, Read and WireNs itself.
  const EFI_STATUS status =
      handle->Transfer(SlaveAddress, WriteLength, WriteBuffer, ReadLength, ReadBuffer, ReadFlag, record);
  return call.Done(status);
}

}  // namespace

// Installs mProtocol on mHandle under kI2cGuid and names the handle "i2c:" plus Name; HandleOf
// finds this object by the address of mProtocol, so that member must not move.
I2cHandle::I2cHandle(Platform &Owner, model::I2cBus *Bus, const std::string &Name) : mOwner(Owner), mBus(Bus) {
  mProtocol.Reserved1 = I2cUnused;
  mProtocol.Reserved2 = I2cUnused;
  mProtocol.Configure = I2cConfigure;
  mProtocol.Reserved4 = I2cUnused;
  mProtocol.Transfer = I2cTransfer;
  mOwner.Handles().InstallProtocolInterface(&mHandle, &kI2cGuid, EFI_NATIVE_INTERFACE, &mProtocol);
  mOwner.Handles().SetName(mHandle, "i2c:" + Name);
}

I2cHandle::~I2cHandle() = default;

// TimeNs stamps the call's start; Transfer subtracts it to get WireNs.
I2cRecord &I2cHandle::Add(const char *Member) {
  I2cRecord record = {};
  record.Member = Member;
  record.TimeNs = mOwner.NowNs();
  mRecords.push_back(record);
  return mRecords.back();
}

// Copies the I2cTransfer records in call order, rejected and blocked ones included.
std::vector<I2cRecord> I2cHandle::Transfers() const {
  std::vector<I2cRecord> transfers;
  for (const auto &record : mRecords) {
    if (record.Member == "I2cTransfer") {
      transfers.push_back(record);
    }
  }
  return transfers;
}

// Values passed to I2cConfigure in call order, whatever their status, so unsupported values appear
// too.
std::vector<UINTN> I2cHandle::ConfigureValues() const {
  std::vector<UINTN> values;
  for (const auto &record : mRecords) {
    if (record.Member == "I2cConfigure") {
      values.push_back(record.Value);
    }
  }
  return values;
}

// 0 selects standard mode, 1 fast mode and 2 fast mode plus; any other value returns
// EFI_UNSUPPORTED and keeps the previous bit rate.
EFI_STATUS I2cHandle::Configure(UINTN Value) {
  switch (Value) {
    case 0:
      mBitRateHz = kStandardModeHz;
      return EFI_SUCCESS;
    case 1:
      mBitRateHz = kFastModeHz;
      return EFI_SUCCESS;
    case 2:
      mBitRateHz = kFastModePlusHz;
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS I2cHandle::Transfer(UINTN SlaveAddress, UINTN *WriteLength, void *WriteBuffer, UINTN *ReadLength,
                               void *ReadBuffer, UINTN ReadFlag, I2cRecord &Record) {
  // Accepts 7-bit addresses only (0x00 to 0x7F), ReadFlag 0 or 1, a buffer whenever the write
  // length is nonzero, and a nonempty read buffer when reading; e.g. SlaveAddress 0x80 fails here
  // without touching the bus or the clock.
  if (WriteLength == nullptr || SlaveAddress > 0x7F || ReadFlag > 1 ||
      (*WriteLength > 0 && WriteBuffer == nullptr) ||
      (ReadFlag == 1 && (ReadLength == nullptr || ReadBuffer == nullptr || *ReadLength == 0))) {
    Record.Status = EFI_INVALID_PARAMETER;
    return Record.Status;
  }
  const size_t readCount = ReadFlag == 1 ? *ReadLength : 0;
  const uint64_t bitRate = mBitRateHz;
  Platform &owner = mOwner;
  // With no bus attached the transaction runs against mNobody. The callback converts each count of
  // clocked bits to nanoseconds at the rate captured here and advances the platform clock, so the
  // time charged follows the last successful Configure.
  model::I2cTransaction wire(mBus != nullptr ? *mBus : mNobody, [&owner, bitRate](uint64_t Bits) {
    owner.AdvanceClock(model::I2cBitsToNs(Bits, bitRate));
  });
  const model::I2cOutcome outcome =
      wire.WriteRead(static_cast<uint8_t>(SlaveAddress), static_cast<const uint8_t *>(WriteBuffer), *WriteLength,
                     static_cast<uint8_t *>(ReadBuffer), readCount);
  switch (outcome) {
    case model::I2cOutcome::Ok:
      Record.Status = EFI_SUCCESS;
      // Read bytes are kept only on success; after a NAK or other error Read stays empty.
      if (readCount > 0) {
        const auto *in = static_cast<const uint8_t *>(ReadBuffer);
        Record.Read.assign(in, in + readCount);
      }
      break;
    // An unacknowledged address maps to EFI_NO_RESPONSE; every other non-Ok outcome maps to
    // EFI_DEVICE_ERROR.
    case model::I2cOutcome::AddressNak:
      Record.Status = EFI_NO_RESPONSE;
      break;
    default:
      Record.Status = EFI_DEVICE_ERROR;
      break;
  }
  // Time elapsed on the platform clock since Add stamped the record; rejected parameters return
  // earlier and keep WireNs at zero.
  Record.WireNs = mOwner.NowNs() - Record.TimeNs;
  return Record.Status;
}

}  // namespace vp
