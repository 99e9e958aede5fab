# The hints the flasher under test gives on standard error (sourced).
# The hint for a device the system would not open, as the flasher under test words it: the
# Windows build (ORVEK_FLASHER_SYSTEM=windows) names another program holding the device.
if [[ ${ORVEK_FLASHER_SYSTEM:-linux} == windows ]]; then
  access_line="orvek-flasher: the USB device could not be opened (LIBUSB_ERROR_ACCESS): another program holds it (an adb or fastboot server, a phone suite, another flash job): close that program, or replug the device"
else
  access_line="orvek-flasher: permission denied opening the USB device (LIBUSB_ERROR_ACCESS): install the udev rule 60-orvek-flasher.rules, which gives the logged-in user and the plugdev group access to fastboot and ADB devices (the package installs it), then replug the device"
fi
