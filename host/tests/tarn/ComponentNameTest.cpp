// The component names as the firmware finds them on the image handle.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TarnFixture.h"
#include "vp/HandleDatabase.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

// The full names each instance is expected to return. They are compared whole, so any change in
// the text fails the tests.
const char16_t kDriverName[] = u"Velmar Tarn Ethernet Driver 2.0.0_20130923";
const char16_t kControllerName[] = u"Tarn USB3.0 Gigabit Ethernet Controller";

// A name left null reads as "(null)", so failed calls can be checked for leaving the output
// untouched.
std::u16string Text(const CHAR16 *S) { return S == nullptr ? u"(null)" : std::u16string(reinterpret_cast<const char16_t *>(S)); }

// Loads the driver for every test and finds both name instances on the image handle. Tests call
// them through the helpers below, which copy the language first.
class TarnNames : public TarnTest {
 protected:
  void SetUp() override {
    TarnTest::SetUp();
    Load();
    // Interface gives null when the protocol is absent, and the asserts below stop on that.
    mName = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Vp().Handles().Interface(mImage, gEfiComponentNameProtocolGuid));
    mName2 =
        static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Vp().Handles().Interface(mImage, gEfiComponentName2ProtocolGuid));
    ASSERT_NE(mName, nullptr);
    ASSERT_NE(mName2, nullptr);
  }
  // The language in a buffer of at least 8 bytes: MdePkg's ISO 639 comparison reads 4 bytes at once.
  CHAR8 *Padded(const char *Language) {
    if (Language == nullptr) {
      return nullptr;
    }
    // Reusing mLanguage means each returned pointer stays valid only until the next call to
    // Padded.
    mLanguage.assign(Language, Language + std::strlen(Language));
    // The copy keeps at least one terminating zero and is zero-filled to 8 bytes. For example,
    // "en" needs 3 bytes and grows to 8, "en-US" needs 6 and grows to 8, and a longer code keeps
    // its length plus one.
    mLanguage.resize(std::max<size_t>(mLanguage.size() + 1, 8), 0);
    return reinterpret_cast<CHAR8 *>(mLanguage.data());
  }
  EFI_STATUS DriverName(bool Second, const char *Language, CHAR16 **Name) {
    CHAR8 *language = Padded(Language);
    // Second picks the ComponentName2 instance, otherwise the ComponentName one.
    return Second ? mName2->GetDriverName(mName2, language, Name) : mName->GetDriverName(mName, language, Name);
  }
  EFI_STATUS ControllerName(bool Second, EFI_HANDLE Controller, EFI_HANDLE Child, const char *Language, CHAR16 **Name) {
    CHAR8 *language = Padded(Language);
    return Second ? mName2->GetControllerName(mName2, Controller, Child, language, Name)
                  : mName->GetControllerName(mName, Controller, Child, language, Name);
  }
  EFI_COMPONENT_NAME_PROTOCOL *mName = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *mName2 = nullptr;
  // Owns the padded language passed on by the most recent helper call.
  std::vector<char> mLanguage;
};

TEST_F(TarnNames, SupportedLanguagesPerInstance) {
  // ComponentName lists ISO 639-2 three-letter codes, and ComponentName2 lists RFC 4646 codes.
  EXPECT_STREQ(reinterpret_cast<const char *>(mName->SupportedLanguages), "eng");
  EXPECT_STREQ(reinterpret_cast<const char *>(mName2->SupportedLanguages), "en");
}

TEST_F(TarnNames, DriverNameByTheLanguageRulesOfEachInstance) {
  struct Case {
    bool Second;
    const char *Language;
    EFI_STATUS Status;
  };
  // Each instance rejects the other's code and longer tags such as "en-US". A null language is a
  // parameter error, while an empty one is only unsupported.
  const Case cases[] = {
      {false, "eng", EFI_SUCCESS},       {true, "en", EFI_SUCCESS},
      {false, "en", EFI_UNSUPPORTED},    {true, "eng", EFI_UNSUPPORTED},
      {false, "fra", EFI_UNSUPPORTED},   {true, "fr", EFI_UNSUPPORTED},
      {true, "en-US", EFI_UNSUPPORTED},  {false, "", EFI_UNSUPPORTED},
      {false, nullptr, EFI_INVALID_PARAMETER}, {true, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.Second ? "ComponentName2 " : "ComponentName ") + (c.Language ? c.Language : "NULL"));
    CHAR16 *name = nullptr;
    EXPECT_EQ(vp::StatusName(DriverName(c.Second, c.Language, &name)), vp::StatusName(c.Status));
    // On failure the output must stay null. On success it holds the full driver name.
    EXPECT_EQ(Text(name), c.Status == EFI_SUCCESS ? std::u16string(kDriverName) : u"(null)");
  }
  // Both instances refuse a null output pointer.
  EXPECT_EQ(DriverName(false, "eng", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DriverName(true, "en", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TarnNames, ControllerNameOnlyForManagedAdaptersTheirChildrenAndEachInstancesLanguage) {
  // Two adapters bound, one plugged but not connected, one held by another driver.
  vp::UsbIoDevice &usb = Plug(NewAdapter(), 1);
  vp::UsbIoDevice &other = Plug(NewAdapter(), 2);
  vp::UsbIoDevice &idle = Plug(NewAdapter(), 3);
  vp::UsbIoDevice &foreign = Plug(NewAdapter(), 4);
  ASSERT_EQ(Vp().ConnectController(usb.Handle()), EFI_SUCCESS);
  ASSERT_EQ(Vp().ConnectController(other.Handle()), EFI_SUCCESS);
  const std::vector<EFI_HANDLE> children = Children();
  ASSERT_EQ(children.size(), 2u);
  const EFI_HANDLE child = children[0], otherChild = children[1];
  void *usbIo = nullptr;
  EFI_HANDLE otherDriver = OtherDriver();
  // The fourth adapter is held by driver by another agent, so this driver never binds it.
  ASSERT_EQ(Vp().Handles().OpenProtocol(foreign.Handle(), &gEfiUsbIoProtocolGuid, &usbIo, otherDriver,
                                        foreign.Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // Another driver's child on the adapter this driver manages (a filter or a protocol layered on the
  // adapter's USB I/O, opened by child controller as any parent-child relation is recorded).
  static int childToken;
  // A private GUID gives the foreign child a handle of its own.
  static const EFI_GUID kChildGuid = {0x0c1d2a3e, 0x4b5c, 0x4d6e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};
  EFI_HANDLE foreignChild = nullptr;
  ASSERT_EQ(Vp().Handles().InstallProtocolInterface(&foreignChild, &kChildGuid, EFI_NATIVE_INTERFACE, &childToken),
            EFI_SUCCESS);
  // Opening by child controller for the foreign child makes the handle database record it as a
  // child of usb, under another agent.
  ASSERT_EQ(Vp().Handles().OpenProtocol(usb.Handle(), &gEfiUsbIoProtocolGuid, &usbIo, otherDriver, foreignChild,
                                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);

  struct Case {
    const char *What;
    EFI_HANDLE Controller, Child;
    int Language;  // 0: the instance's own, 1: the other instance's, 2: "fra"/"fr", 3: NULL
    bool NoOutput;
    EFI_STATUS Status;
  };
  // Only the driver's own adapters, alone or with their own child, succeed. Every other controller
  // or child is unsupported, and a missing controller, language or output pointer is a parameter
  // error.
  const Case cases[] = {
      {"adapter", usb.Handle(), nullptr, 0, false, EFI_SUCCESS},
      {"adapter and its child", usb.Handle(), child, 0, false, EFI_SUCCESS},
      {"second adapter and its child", other.Handle(), otherChild, 0, false, EFI_SUCCESS},
      {"the other instance's language", usb.Handle(), nullptr, 1, false, EFI_UNSUPPORTED},
      {"a language of neither instance", usb.Handle(), child, 2, false, EFI_UNSUPPORTED},
      {"no controller", nullptr, nullptr, 0, false, EFI_INVALID_PARAMETER},
      {"no language", usb.Handle(), nullptr, 3, false, EFI_INVALID_PARAMETER},
      {"nowhere to put the name", usb.Handle(), child, 0, true, EFI_INVALID_PARAMETER},
      {"adapter not connected", idle.Handle(), nullptr, 0, false, EFI_UNSUPPORTED},
      {"adapter held by another driver", foreign.Handle(), nullptr, 0, false, EFI_UNSUPPORTED},
      {"child of another adapter", usb.Handle(), otherChild, 0, false, EFI_UNSUPPORTED},
      {"another driver's child of the adapter", usb.Handle(), foreignChild, 0, false, EFI_UNSUPPORTED},
      {"the adapter as its own child", usb.Handle(), usb.Handle(), 0, false, EFI_UNSUPPORTED},
      {"the child as controller", child, nullptr, 0, false, EFI_UNSUPPORTED},
      {"the image handle", mImage, mImage, 0, false, EFI_UNSUPPORTED},
  };
  // Every case runs against both instances.
  for (bool second : {false, true}) {
    // Indexed by Case::Language, so index 0 is this instance's own code and index 1 the other
    // instance's code.
    const char *languages[] = {second ? "en" : "eng", second ? "eng" : "en", second ? "fr" : "fra", nullptr};
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(second ? "ComponentName2: " : "ComponentName: ") + c.What);
      CHAR16 *name = nullptr;
      EXPECT_EQ(vp::StatusName(ControllerName(second, c.Controller, c.Child, languages[c.Language],
                                              c.NoOutput ? nullptr : &name)),
                vp::StatusName(c.Status));
      // The output stays null on every failure.
      EXPECT_EQ(Text(name), c.Status == EFI_SUCCESS ? std::u16string(kControllerName) : u"(null)");
    }
  }
  // Asking changed nothing: the adapters are held as before.
  EXPECT_EQ(CountOpens(Vp(), usb.Handle(), gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  // Asking for names neither opened nor closed USB I/O: the bound adapter still has one open by
  // driver and the idle one has none.
  EXPECT_EQ(CountOpens(Vp(), idle.Handle(), gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
  // Release the foreign driver's two opens and remove the foreign child's handle.
  EXPECT_EQ(Vp().Handles().CloseProtocol(foreign.Handle(), &gEfiUsbIoProtocolGuid, otherDriver, foreign.Handle()),
            EFI_SUCCESS);
  EXPECT_EQ(Vp().Handles().CloseProtocol(usb.Handle(), &gEfiUsbIoProtocolGuid, otherDriver, foreignChild),
            EFI_SUCCESS);
  EXPECT_EQ(Vp().Handles().UninstallProtocolInterface(foreignChild, &kChildGuid, &childToken), EFI_SUCCESS);
}

}  // namespace
}  // namespace tarn
