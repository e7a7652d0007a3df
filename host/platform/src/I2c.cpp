// PLATFORM_I2C_PROTOCOL handles on model::I2cBus.
#include "vp/I2c.h"

#include <cstring>

#include "Internal.h"

namespace vp {

namespace {

const EFI_GUID kI2cGuid = PLATFORM_I2C_PROTOCOL_GUID;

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
  ADD_FAILURE() << "PLATFORM_I2C_PROTOCOL member called with This = " << This
                << ", which is no I2C handle of the current platform";
  return nullptr;
}

VOID EFIAPI I2cUnused(VOID) { ADD_FAILURE() << "a reserved slot of PLATFORM_I2C_PROTOCOL was called"; }

EFI_STATUS EFIAPI I2cConfigure(PLATFORM_I2C_PROTOCOL *This, UINTN Value) {
  ServiceCall call("I2cConfigure", ServiceKind::Boot);
  I2cHandle *handle = HandleOf(This);
  if (handle == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  I2cRecord &record = handle->Add("I2cConfigure");
  record.Value = Value;
  record.Faulted = call.Faulted();
  record.Status = call.Blocked() ? call.Status() : EFI_SUCCESS;
  return call.Blocked() ? call.Status() : call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI I2cTransfer(PLATFORM_I2C_PROTOCOL *This, UINTN SlaveAddress, UINTN *WriteLength,
                              VOID *WriteBuffer, UINTN *ReadLength, VOID *ReadBuffer, UINTN ReadFlag) {
  ServiceCall call("I2cTransfer", ServiceKind::Boot);
  I2cHandle *handle = HandleOf(This);
  if (handle == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  I2cRecord &record = handle->Add("I2cTransfer");
  record.SlaveAddress = SlaveAddress;
  record.ReadFlag = ReadFlag;
  if (WriteLength != nullptr && WriteBuffer != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(WriteBuffer);
    record.Write.assign(bytes, bytes + *WriteLength);
  }
  record.ReadRequested = (ReadFlag != 0 && ReadLength != nullptr) ? *ReadLength : 0;
  if (call.Blocked()) {
    record.Status = call.Status();
    record.Faulted = call.Faulted();
    return call.Status();
  }
  const EFI_STATUS status =
      handle->Transfer(SlaveAddress, WriteLength, WriteBuffer, ReadLength, ReadBuffer, ReadFlag, record);
  return call.Done(status);
}

}  // namespace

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

I2cRecord &I2cHandle::Add(const char *Member) {
  I2cRecord record = {};
  record.Member = Member;
  record.TimeNs = mOwner.Clock().NowNs();
  mRecords.push_back(record);
  return mRecords.back();
}

std::vector<I2cRecord> I2cHandle::Transfers() const {
  std::vector<I2cRecord> transfers;
  for (const auto &record : mRecords) {
    if (record.Member == "I2cTransfer") {
      transfers.push_back(record);
    }
  }
  return transfers;
}

std::vector<UINTN> I2cHandle::ConfigureValues() const {
  std::vector<UINTN> values;
  for (const auto &record : mRecords) {
    if (record.Member == "I2cConfigure") {
      values.push_back(record.Value);
    }
  }
  return values;
}

EFI_STATUS I2cHandle::Transfer(UINTN SlaveAddress, UINTN *WriteLength, void *WriteBuffer, UINTN *ReadLength,
                               void *ReadBuffer, UINTN ReadFlag, I2cRecord &Record) {
  EFI_STATUS status = EFI_SUCCESS;
  if (WriteLength == nullptr || SlaveAddress > 0x7F || ReadFlag > 1 ||
      (*WriteLength > 0 && WriteBuffer == nullptr) ||
      (ReadFlag == 1 && (ReadLength == nullptr || ReadBuffer == nullptr || *ReadLength == 0))) {
    Record.Status = EFI_INVALID_PARAMETER;
    return Record.Status;
  }
  const size_t writeCount = *WriteLength;
  const size_t readCount = ReadFlag == 1 ? *ReadLength : 0;
  const auto *out = static_cast<const uint8_t *>(WriteBuffer);
  std::vector<uint8_t> in(readCount, 0);
  model::I2cTarget *target = mBus ? mBus->Find(static_cast<uint8_t>(SlaveAddress)) : nullptr;
  size_t bytesOnWire = 0;
  if (target == nullptr) {
    status = EFI_NO_RESPONSE;
    bytesOnWire = 1;
  } else {
    bool addressed = false;
    if (writeCount > 0 || readCount == 0) {
      bytesOnWire++;
      if (!target->Event(model::I2cEvent::StartWrite)) {
        status = EFI_NO_RESPONSE;
      } else {
        addressed = true;
        for (size_t i = 0; i < writeCount; i++) {
          bytesOnWire++;
          if (!target->Send(out[i])) {
            status = EFI_DEVICE_ERROR;
            break;
          }
        }
      }
    }
    if (status == EFI_SUCCESS && readCount > 0) {
      bytesOnWire++;
      if (!target->Event(model::I2cEvent::StartRead)) {
        status = addressed ? EFI_DEVICE_ERROR : EFI_NO_RESPONSE;
      } else {
        for (size_t i = 0; i < readCount; i++) {
          bytesOnWire++;
          in[i] = target->Receive();
        }
      }
    }
    target->Event(model::I2cEvent::Stop);
  }
  if (mBitRateHz != 0) {
    mOwner.Clock().Advance(bytesOnWire * 9 * 1000000000ull / mBitRateHz);
  }
  if (status == EFI_SUCCESS && readCount > 0) {
    std::memcpy(ReadBuffer, in.data(), readCount);
    Record.Read = in;
  }
  Record.Status = status;
  return status;
}

}  // namespace vp
