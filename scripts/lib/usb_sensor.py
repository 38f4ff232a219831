#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The kvt35 sensor as a USB device in an umockdev test bed (see usb.sh), plugged in and
pulled out on command, for a host service that runs with libumockdev-preload
and this test bed's UMOCKDEV_DIR.

  usb_sensor.py   prints "ready DIR" (DIR: the test bed, for UMOCKDEV_DIR)
                  once the sensor is plugged in, then reads commands, one a
                  line: "remove" or "add", each answered "removed" or "added"
                  once its uevent is sent; it ends at the end of its input.
"""
import sys

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

SYSPATH = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1"
# What libusb reads of a device: its sysfs attributes and its descriptors (a
# device descriptor with vendor 0x2f0a and product 0x0035, one configuration
# with one vendor-specific interface); the uevent's DEVNAME gives the bus and
# address of a device that has left.
SENSOR = """P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/002
E: BUSNUM=001
E: DEVNUM=002
E: PRODUCT=2f0a/35/100
A: idVendor=2f0a
A: idProduct=0035
A: busnum=1
A: devnum=2
A: speed=12
A: bConfigurationValue=1
A: bNumConfigurations=1
H: descriptors=12011001000000400A2F35000001000000010902120001010080320904000000FF000000
"""


def plug(testbed):
    testbed.add_from_string(SENSOR)  # sends "add"


def unplug(testbed):
    testbed.uevent(SYSPATH, "remove")
    testbed.remove_device(SYSPATH)


def main():
    testbed = UMockdev.Testbed.new()
    plug(testbed)
    print("ready", testbed.get_root_dir(), flush=True)
    actions = {"remove": (unplug, "removed"), "add": (plug, "added")}
    for line in sys.stdin:
        command = line.strip()
        if command not in actions:
            sys.exit(f"usb_sensor.py: unknown command {command!r}")
        action, answer = actions[command]
        action(testbed)
        print(answer, flush=True)


if __name__ == "__main__":
    main()
