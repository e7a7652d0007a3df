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

/**
  Looks a name up in the language of the component-name instance called:
  ISO 639-2 on the first instance, RFC 4646 on the second.

  @param[in]  This      The component-name instance called.
  @param[in]  Language  The requested language.
  @param[in]  Table     The name table.
  @param[out] Name      Receives the name.

  @return The status of LookupUnicodeString2.
**/
STATIC
EFI_STATUS
LookupName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  IN  EFI_UNICODE_STRING_TABLE     *Table,
  OUT CHAR16                       **Name
  )
{
  return LookupUnicodeString2 (Language, This->SupportedLanguages, Table, Name, (BOOLEAN)(This == &gUsbNicComponentName));
}

EFI_STATUS
EFIAPI
UsbNicGetDriverName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **DriverName
  )
{
  return LookupName (This, Language, mUsbNicDriverNameTable, DriverName);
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

    //
    // Another driver's child may sit on the same adapter; this driver's
    // children carry its record.
    //
    Status = gBS->OpenProtocol (
                    ChildHandle,
                    &gEfiCallerIdGuid,
                    NULL,
                    gUsbNicDriverBinding.DriverBindingHandle,
                    ControllerHandle,
                    EFI_OPEN_PROTOCOL_TEST_PROTOCOL
                    );
    if (EFI_ERROR (Status)) {
      return EFI_UNSUPPORTED;
    }
  }

  return LookupName (This, Language, mUsbNicControllerNameTable, ControllerName);
}
