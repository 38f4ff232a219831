/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * kvt35 fingerprint sensor driver for the biometric authentication framework.
 */
#ifndef KVT35_H
#define KVT35_H

#include <biometric_common.h>
#include <biometric_storage.h>

/* The build sets the sensor's USB ids; these are the defaults of CMakeLists.txt. */
#ifndef KVT35_USB_VENDOR_ID
#define KVT35_USB_VENDOR_ID 0x2f0a
#endif
#ifndef KVT35_USB_PRODUCT_ID
#define KVT35_USB_PRODUCT_ID 0x0035
#endif

/* The sensors this driver serves; the all-zero entry ends the table. */
static const struct usb_id bio_drv_demo_id_table[] = {
    {KVT35_USB_VENDOR_ID, KVT35_USB_PRODUCT_ID, (char *)"kvt35"},
    {0, 0, NULL},
};

#ifdef __cplusplus
#define KVT35_NOEXCEPT noexcept
extern "C" {
#else
#define KVT35_NOEXCEPT
#endif

/* The plug-in's entry point: fills the device record and its operation table. */
int ops_configure(bio_dev *dev, GKeyFile *conf) KVT35_NOEXCEPT;

/* Kept for the framework's driver family; finds nothing. */
feature_info *kvt35_fp_find(bio_dev *dev, int uid, int idx_start, int idx_end) KVT35_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
