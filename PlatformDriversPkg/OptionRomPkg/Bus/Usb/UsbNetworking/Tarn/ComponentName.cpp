/** @file
  Component-name protocols (ISO 639-2 and RFC 4646) of the USB Ethernet
  driver.
**/

#include "Tarn.h"

/**
  GetDriverName of the RFC 4646 instance: the shared UsbNicGetDriverName.
**/
STATIC
EFI_STATUS
EFIAPI
UsbNicGetDriverName2 (
  IN  EFI_COMPONENT_NAME2_PROTOCOL  *This,
  IN  CHAR8                         *Language,
  OUT CHAR16                        **DriverName
  )
{
  return UsbNicGetDriverName ((EFI_COMPONENT_NAME_PROTOCOL *)This, Language, DriverName);
}

/**
  GetControllerName of the RFC 4646 instance: the shared
  UsbNicGetControllerName.
**/
STATIC
EFI_STATUS
EFIAPI
UsbNicGetControllerName2 (
  IN  EFI_COMPONENT_NAME2_PROTOCOL  *This,
  IN  EFI_HANDLE                    ControllerHandle,
  IN  EFI_HANDLE                    ChildHandle,
  IN  CHAR8                         *Language,
  OUT CHAR16                        **ControllerName
  )
{
  return UsbNicGetControllerName (
           (EFI_COMPONENT_NAME_PROTOCOL *)This,
           ControllerHandle,
           ChildHandle,
           Language,
           ControllerName
           );
}

EFI_COMPONENT_NAME_PROTOCOL  gUsbNicComponentName = {
  UsbNicGetDriverName,
  UsbNicGetControllerName,
  (CHAR8 *)"eng"
};

EFI_COMPONENT_NAME2_PROTOCOL  gUsbNicComponentName2 = {
  UsbNicGetDriverName2,
  UsbNicGetControllerName2,
  (CHAR8 *)"en"
};

STATIC EFI_UNICODE_STRING_TABLE  mUsbNicDriverNameTable[] = {
  { (CHAR8 *)"eng;en", (CHAR16 *)L"Velmar Tarn Ethernet Driver 2.0.0_20130923" },
  { NULL,              NULL                                                      }
};

STATIC EFI_UNICODE_STRING_TABLE  mUsbNicControllerNameTable[] = {
  { (CHAR8 *)"eng;en", (CHAR16 *)L"Tarn USB3.0 Gigabit Ethernet Controller" },
  { NULL,              NULL                                                   }
};

EFI_STATUS
EFIAPI
UsbNicGetDriverName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **DriverName
  )
{
  return LookupUnicodeString2 (
           Language,
           This->SupportedLanguages,
           mUsbNicDriverNameTable,
           DriverName,
           (BOOLEAN)(This == &gUsbNicComponentName)
           );
}

EFI_STATUS
EFIAPI
UsbNicGetControllerName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  EFI_HANDLE                   ControllerHandle,
  IN  EFI_HANDLE                   ChildHandle,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **ControllerName
  )
{
  EFI_STATUS  Status;

  if ((ControllerHandle == NULL) || (Language == NULL) || (ControllerName == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // Only adapters this driver manages are named, and of their children
  // only those this driver created.
  //
  Status = EfiTestManagedDevice (ControllerHandle, gUsbNicDriverBinding.DriverBindingHandle, &gEfiUsbIoProtocolGuid);
  if (EFI_ERROR (Status)) {
    return EFI_UNSUPPORTED;
  }

  if (ChildHandle != NULL) {
    Status = EfiTestChildHandle (ControllerHandle, ChildHandle, &gEfiUsbIoProtocolGuid);
    if (EFI_ERROR (Status)) {
      return EFI_UNSUPPORTED;
    }
  }

  return LookupUnicodeString2 (
           Language,
           This->SupportedLanguages,
           mUsbNicControllerNameTable,
           ControllerName,
           (BOOLEAN)(This == &gUsbNicComponentName)
           );
}
