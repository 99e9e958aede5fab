#!/usr/bin/env bash
# Access without root, against the real kernel, udevd and libusb: a user who is not root
# (nobody, in the plugdev group) cannot open the device under the system's own udev rules,
# and the flash job says why in one line; once the Debian package's udev rule is in place and
# its postinst has had the running udev apply it, the same user sees the device online and
# flashes it byte for byte.
# What the lab cannot show: the uaccess half of the rule needs a logged-in seat (logind),
# which the guest does not have; the test checks only that the rule tags the device with it.
source "$(dirname "$0")/klab.sh"
user=(setpriv --reuid=65534 --regid=65534 --groups="$(getent group plugdev | cut -d: -f3)" --)

if ! in_guest; then
  mkdir -p "$work/pkg/img"
  printf '%s\n' 'version: 1.0' 'support: [x]' 'actions:' \
    "  - flash: {partition: boot, file: img/boot.img, timeout: {seconds: 60}}" >"$work/pkg/fastboot.yaml"
  head -c 300000 /dev/urandom >"$work/pkg/img/boot.img"
  # The Debian package, made from this build, unpacked: its rule and its maintainer scripts.
  cpack -G DEB --config "${ORVEK_BUILD_DIR:?}/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { tail -n 20 "$work/cpack.log"; fail "cpack failed"; finish; }
  dpkg-deb -x "$work"/cpack/*.deb "$work/deb"
  dpkg-deb -e "$work"/cpack/*.deb "$work/deb-control"
  # The guest's user reads the package through the host's permissions.
  chmod -R a+rX "$work"
  # Beside the fastboot device, an ADB device of another vendor: the rule goes by interface.
  scenario '{"devices": [{"name": "phone", "port": "1-2", "serial": "PERM01", "partitions": {"boot": "1M"}},
    {"name": "tablet", "mode": "adb", "port": "1-3", "serial": "PERM02", "vendor_id": "0x1234"}]}'
  boot --timeout 300
  expect_partition "flash as a user with the rule" phone boot "$work/pkg/img/boot.img"
  finish
fi

# as_user ARGS...: the flasher as nobody in the plugdev group; leaves $status, $out and $err.
as_user() {
  TMPDIR=$user_tmp "${user[@]}" "$flasher" "$@" >"$out" 2>"$err" </dev/null
  status=$?
}
# list_as_user: --list as the user; a listing cut short by its 2-second limit (the emulated
# machine is slow under load) lists nothing, and is asked again, up to three times.
list_as_user() {
  local attempt
  for attempt in 1 2 3; do
    as_user --list
    [[ $(online_at_1_2) != "[]" ]] && return
    echo "--list: the device at 1-2 not listed (attempt $attempt): $(cat "$out")"
  done
}
online_at_1_2() {
  python3 -c '
import json, sys
print([d["online"] for d in json.load(open(sys.argv[1]))["all"] if d["portPath"] == [1, 2]])' "$out"
}

user_tmp=$TMPDIR/user
mkdir -p "$user_tmp" && chmod 1777 "$user_tmp"
"$wait_usb" 18d1:4ee0 1 60 || fail "the fastboot device did not come up"
wait_port 1-3 present
# node PORT: the device node of the device at PORT
node() { printf '/dev/bus/usb/%03d/%03d' "$(cat "/sys/bus/usb/devices/$1/busnum")" "$(cat "/sys/bus/usb/devices/$1/devnum")"; }
node=$(node 1-2)
adb_node=$(node 1-3)

# --- the system's own rules only, as a host applies them when the device is plugged in
udevadm trigger --subsystem-match=usb --action=add && udevadm settle --timeout=30 ||
  fail "udev did not apply its rules"
expect_eq "without the rule: the node's mode and owner" "crw-rw-r-- root:root" "$(stat -c '%A %U:%G' "$node")"
expect_eq "without the rule: the ADB node's mode and owner" "crw-rw-r-- root:root" "$(stat -c '%A %U:%G' "$adb_node")"
list_as_user
expect_eq "without the rule: listed offline" "[False]" "$(online_at_1_2)"
as_user -path "$work/pkg" -port 1-2 -id perm
expect_eq "without the rule: status" 1 "$status"
expect_eq "without the rule: the permission line" \
  "orvek-flasher: permission denied opening the USB device (LIBUSB_ERROR_ACCESS): install the udev rule 60-orvek-flasher.rules, which gives the logged-in user and the plugdev group access to fastboot and ADB devices (the package installs it), then replug the device" \
  "$(cat "$err")"
grep -q 'LIBUSB_ERROR_ACCESS \[-3\]' "$out" || fail "without the rule: the failure's own text is gone: $(tail -n 5 "$out")"

# --- the package's rule, where udev reads the rules of the running system (the guest's /usr
# is read-only), applied by the package's postinst
mkdir -p /run/udev/rules.d
cp "$work/deb/usr/lib/udev/rules.d/60-orvek-flasher.rules" /run/udev/rules.d/
"$work/deb-control/postinst" configure || fail "postinst failed"
udevadm settle --timeout=30 || fail "udev did not settle"
expect_eq "with the rule: the node's mode and owner" "crw-rw---- root:plugdev" "$(stat -c '%A %U:%G' "$node")"
expect_eq "with the rule: the ADB node's mode and owner" "crw-rw---- root:plugdev" "$(stat -c '%A %U:%G' "$adb_node")"
udevadm info --query=property --name="$node" | grep -q '^TAGS=.*:uaccess:' ||
  fail "with the rule: the device is not tagged uaccess"
list_as_user
expect_eq "with the rule: --list status" 0 "$status"
expect_eq "with the rule: listed online" "[True]" "$(online_at_1_2)"
as_user -path "$work/pkg" -port 1-2 -id perm
expect_eq "with the rule: status" 0 "$status"
expect_eq "with the rule: stderr" "" "$(cat "$err")"
grep -q '^---》Successful flashing!$' "$out" || fail "with the rule: $(tail -n 5 "$out")"

finish
