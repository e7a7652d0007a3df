/** @file
  USB identifiers of the adapter family served by the USB Ethernet driver.

  Placeholders for the adapter family's identifiers: a platform shipping
  the adapter puts its maker's vendor ID and the two product IDs here.
**/

#ifndef TARN_USB_IDS_H_
#define TARN_USB_IDS_H_

#define USB_NIC_VENDOR_ID     0xF4A1
#define USB_NIC_PRODUCT_ID    0x0A10
#define USB_NIC_PRODUCT_ID_2  0x0A11

#endif
