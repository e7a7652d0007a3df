// The component names as the firmware finds them on the image handle.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TarnFixture.h"

namespace tarn {
namespace {

const char16_t kDriverName[] = u"Velmar Tarn Ethernet Driver 2.0.0_20130923";
const char16_t kControllerName[] = u"Tarn USB3.0 Gigabit Ethernet Controller";

std::u16string Text(const CHAR16 *S) { return S == nullptr ? u"(null)" : std::u16string(reinterpret_cast<const char16_t *>(S)); }

class TarnNames : public TarnTest {
 protected:
  void SetUp() override {
    TarnTest::SetUp();
    Load();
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
    mLanguage.assign(Language, Language + std::strlen(Language));
    mLanguage.resize(std::max<size_t>(mLanguage.size() + 1, 8), 0);
    return reinterpret_cast<CHAR8 *>(mLanguage.data());
  }
  EFI_STATUS DriverName(bool Second, const char *Language, CHAR16 **Name) {
    CHAR8 *language = Padded(Language);
    return Second ? mName2->GetDriverName(mName2, language, Name) : mName->GetDriverName(mName, language, Name);
  }
  EFI_STATUS ControllerName(bool Second, EFI_HANDLE Controller, EFI_HANDLE Child, const char *Language, CHAR16 **Name) {
    CHAR8 *language = Padded(Language);
    return Second ? mName2->GetControllerName(mName2, Controller, Child, language, Name)
                  : mName->GetControllerName(mName, Controller, Child, language, Name);
  }
  EFI_COMPONENT_NAME_PROTOCOL *mName = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *mName2 = nullptr;
  std::vector<char> mLanguage;
};

TEST_F(TarnNames, SupportedLanguagesPerInstance) {
  EXPECT_STREQ(reinterpret_cast<const char *>(mName->SupportedLanguages), "eng");
  EXPECT_STREQ(reinterpret_cast<const char *>(mName2->SupportedLanguages), "en");
}

TEST_F(TarnNames, DriverNameByTheLanguageRulesOfEachInstance) {
  struct Case {
    bool Second;
    const char *Language;
    EFI_STATUS Status;
  };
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
    EXPECT_EQ(Text(name), c.Status == EFI_SUCCESS ? std::u16string(kDriverName) : u"(null)");
  }
  EXPECT_EQ(DriverName(false, "eng", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DriverName(true, "en", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TarnNames, ControllerNameWhateverIsAsked) {
  model::AdapterUsbDevice &adapter = NewAdapter();
  vp::UsbIoDevice &usb = Plug(adapter);
  ASSERT_EQ(Vp().ConnectController(usb.Handle()), EFI_SUCCESS);
  EFI_HANDLE child = Children().at(0);
  struct Case {
    EFI_HANDLE Controller, Child;
    const char *Language;
  };
  const Case cases[] = {
      {usb.Handle(), nullptr, "eng"}, {usb.Handle(), child, "en"}, {nullptr, nullptr, "fra"},
      {mImage, mImage, nullptr},      {child, usb.Handle(), ""},
  };
  for (bool second : {false, true}) {
    for (const Case &c : cases) {
      CHAR16 *name = nullptr;
      EXPECT_EQ(ControllerName(second, c.Controller, c.Child, c.Language, &name), EFI_SUCCESS);
      EXPECT_EQ(Text(name), kControllerName);
    }
    // Nowhere to put the name.
    EXPECT_EQ(ControllerName(second, usb.Handle(), child, "eng", nullptr), EFI_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace tarn
