# shellcheck shell=bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The sensor as a USB device that comes and goes under the host service of
# scripts/lib/stack.sh: an umockdev test bed holds a device of the driver's
# vendor and product id (usb_sensor.py), the host runs with umockdev's preload
# library on it, so that its libusb hotplug callbacks see the device leave and
# arrive, and the simulated SDK counts the sensors written in a file
# (devices_file of sim/kvtsim.h), which changes with the device.
#
# Use, after stack_up: usb_up COUNT; usb_host_start instead of stack_host_start;
# then usb_unplug / usb_plug, usb_next_signal, usb_list_count. USB_SIGNAL is
# the caller's to read.
# shellcheck disable=SC2034

USB_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
USB_SIGNALS_SEEN=0

usb_count() { # N: what the SDK counts from now on
  printf '%s\n' "$1" >"$USB_COUNT_FILE"
}

# usb_up COUNT: the test bed with the sensor plugged in, the SDK counting COUNT.
usb_up() {
  USB_COUNT_FILE=$STACK_DIR/sdk-devices
  usb_count "$1"
  # The test bed's own uevents are sent through the preload library as well.
  coproc USB_SENSOR { exec umockdev-wrapper /usr/bin/python3 "$USB_HERE/usb_sensor.py"; }
  STACK_PIDS+=("$USB_SENSOR_PID")
  local ready=""
  read -r -t "$STACK_WAIT_S" -u "${USB_SENSOR[0]}" ready USB_DIR || true
  [ "$ready" = ready ] || stack_die "the USB test bed did not start"
}

# usb_host_start SCENARIO [TIME_SCALE]: stack_host_start on the test bed, the
# SDK's count from the file; and a monitor of the host's USBDeviceHotPlug
# signals.
usb_host_start() {
  LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR=$USB_DIR \
    stack_host_start "devices_file $USB_COUNT_FILE"$'\n'"$1" "${2:-1}"
  stack_background gdbus monitor --system --dest org.ukui.Biometric >"$STACK_DIR/signals.log" 2>&1
  stack_wait "the signal monitor" grep -q 'is owned by' "$STACK_DIR/signals.log"
}

usb_command() { # COMMAND ANSWER: to usb_sensor.py, which answers once it sent the uevent
  local answer=""
  echo "$1" >&"${USB_SENSOR[1]}"
  read -r -t "$STACK_WAIT_S" -u "${USB_SENSOR[0]}" answer || true
  [ "$answer" = "$2" ] || stack_die "the USB test bed did not answer \"$1\""
}

usb_unplug() { # COUNT: the device leaves; the SDK counts COUNT from just before
  usb_count "$1"
  usb_command remove removed
}

usb_plug() { # COUNT: the device arrives; the SDK counts COUNT from just before
  usb_count "$1"
  usb_command add added
}

usb_signals() {
  grep -c 'org\.ukui\.Biometric\.USBDeviceHotPlug ' "$STACK_DIR/signals.log" || true
}

usb_signal_came() {
  [ "$(usb_signals)" -gt "$USB_SIGNALS_SEEN" ]
}

# The host's next USBDeviceHotPlug signal, waited for: its arguments
# ("100, -1, -1": driver id, -1 left or 1 arrived, the device count) in USB_SIGNAL.
usb_next_signal() {
  stack_wait "a USBDeviceHotPlug signal" usb_signal_came
  USB_SIGNALS_SEEN=$((USB_SIGNALS_SEEN + 1))
  USB_SIGNAL=$(grep 'org\.ukui\.Biometric\.USBDeviceHotPlug ' "$STACK_DIR/signals.log" |
    sed -n "${USB_SIGNALS_SEEN}s/^.*USBDeviceHotPlug (\(.*\))\$/\1/p")
}

# The number of devices in the host's list (GetDevList).
usb_list_count() {
  stack_call GetDevList | sed -n 's/^(\([0-9]*\),.*$/\1/p'
}

usb_listed() { # N
  [ "$(usb_list_count)" = "$1" ]
}
