#!/usr/bin/env bash
# The fastboot commands against emulated devices: the exact bytes of each command on the
# wire, downloads (empty, ordinary, beyond 4 GiB), packets to skip, refusals, and the
# lifecycle of a connection.
source "$(dirname "$0")/onbus.sh"

head -c 40960 /dev/urandom > "$work/boot.img"
: > "$work/empty.img"
# Sparse: its size is what matters, it holds no data on disk.
truncate -s $(((1 << 32) + 16)) "$work/huge.img"

scenario phone <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "ABC", "partitions": {"boot": "1M"},
              "vars": {"storage": "64G"},
              "oem": {"a b": {"info": ["one", "two"], "okay": "done"},
                      "lock": {"info": ["locking..."], "fail": "not allowed"}}}]}
JSON

# --- Each command's bytes, as the device received them.
expect_eq "commands: results" "connected
message OKAY '0x10000000'
okay '0x10000000'
message INFO 'one'
message INFO 'two'
message OKAY 'done'
okay 'done'
progress 40960/40960
message OKAY ''
okay ''
message OKAY ''
okay ''
message OKAY ''
okay ''
message INFO 'locking...'
message FAIL 'not allowed'
error FastbootRemoteFailure: FAIL: not allowed
message FAIL 'unknown variable'
error FastbootRemoteFailure: FAIL: unknown variable
okay ''" \
  "$(probe_on phone connect 1-2 - - getvar max-download-size oem "a b" download "$work/boot.img" \
       flash boot download "$work/empty.img" oem lock getvar nothing reboot)"
expect_eq "commands: on the wire" "@plug 1-2 speed 3 fastboot
@claim
getvar:max-download-size	OKAY 0x10000000
oem a b	OKAY done
download:0000a000	DATA 40960
data	OKAY 40960 bytes
flash:boot	OKAY raw 40960 bytes at 0
download:00000000	DATA 0
oem lock	FAIL not allowed
getvar:nothing	FAIL unknown variable
reboot	OKAY" "$(log_of phone | grep -v '^@unplug\|^@release')"
cmp -s -n 40960 "$work/boot.img" "$state/phone/partitions/boot.img" || fail "boot partition content"

# --- A file of 4 GiB or more: its size is written whole, and the download fails.
scenario bigbuffer <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "ABC", "max_download_size": "8G"}]}
JSON
expect_eq "beyond 4 GiB, device refuses" "connected
message FAIL 'data too large'
error FastbootRemoteFailure: FAIL: data too large" \
  "$(probe_on phone connect 1-2 - - download "$work/huge.img")"
expect_eq "beyond 4 GiB, on the wire" "download:100000010	FAIL data too large" "$(log_of phone commands)"
expect_eq "beyond 4 GiB, device accepts: eight digits are not the size" "connected
error FastbootTransferError: Device refused to download 4294967312 bytes of data (accepts 268435457 bytes)" \
  "$(probe_on bigbuffer connect 1-2 - - download "$work/huge.img")"
expect_eq "beyond 4 GiB, nothing sent" "download:100000010	DATA 4294967312" "$(log_of phone commands)"

# --- Packets the client skips, a DATA of another size.
scenario faults <<'JSON'
{"devices": [{"name": "phone", "port": "1-2", "serial": "ABC", "faults": [
  {"type": "unknown_header", "command": "getvar:product"},
  {"type": "lower_case_header", "command": "getvar:product"},
  {"type": "empty_packet", "command": "getvar:product"},
  {"type": "data_size", "command": "download:*", "size": 4096}]}]}
JSON
expect_eq "skipped packets and a wrong DATA size" "connected
message OKAY 'vusb'
okay 'vusb'
error FastbootTransferError: Device refused to download 40960 bytes of data (accepts 4096 bytes)" \
  "$(probe_on faults connect 1-2 - - getvar product download "$work/boot.img")"
expect_eq "skipped packets: faults fired" "getvar:product	OKAY vusb [fault unknown_header] [fault lower_case_header] [fault empty_packet]
download:0000a000	DATA 4096 [fault data_size]" "$(log_of phone commands)"

# --- Connecting: port path wins over serial; nothing to connect to; closing twice.
scenario two <<'JSON'
{"devices": [{"name": "one", "port": "1-2", "serial": "ONE"},
             {"name": "two", "port": "1-3", "serial": "TWO"}]}
JSON
expect_eq "connect by port path whatever the serial; close twice" "connected
message OKAY 'TWO'
okay 'TWO'
disconnected
disconnected
error WriteFailedError: This handle has been closed, probably due to another being opened." \
  "$(probe_on two connect 1-3 ONE - getvar serialno disconnect disconnect getvar serialno)"
expect_eq "connect: only the device at the port path was claimed" "@plug 1-2 speed 3 fastboot" "$(log_of one)"
scenario nofastboot <<'JSON'
{"devices": [{"name": "tablet", "mode": "adb", "port": "1-4", "serial": "TAB9"}]}
JSON
expect_eq "connect without a fastboot device" "error DeviceNotFoundError: No device available, or it is in the wrong configuration.
error NotConnectedError: The fastboot device is not connected
error NotConnectedError: The fastboot device is not connected" \
  "$(probe_on nofastboot connect - - - getvar product disconnect)"

finish
