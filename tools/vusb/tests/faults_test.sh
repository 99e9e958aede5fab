#!/usr/bin/env bash
# Every fault the lab offers, declared in the scenario or injected at run time, seen by a
# libusb client exactly as a host would see it.
source "$(dirname "$0")/testlib.sh"

cat > "$WORK/bus.json" <<'JSON'
{"devices": [
  {"name": "noisy", "port": "1-1", "oem": {"flood": {"okay": "done"}, "quiet": {"okay": ""}},
   "faults": [
     {"type": "unknown_header", "command": "getvar:product"},
     {"type": "lower_case_header", "command": "getvar:product", "message": "x"},
     {"type": "empty_packet", "command": "getvar:product"},
     {"type": "fail", "command": "getvar:*", "nth": 2, "message": "second getvar fails"},
     {"type": "non_utf8", "command": "getvar:serialno"},
     {"type": "no_answer", "command": "oem quiet"},
     {"type": "info_flood", "command": "oem flood", "count": 3},
     {"type": "data_size", "command": "download:*", "size": 16}]},
  {"name": "leaver", "port": "1-2", "speed": "high", "partitions": {"boot": "1M"},
   "faults": [{"type": "leave_during_download", "after_bytes": 10,
               "return": {"delay_ms": 100, "port": "2-1", "speed": "super"}}]},
  {"name": "hopper", "port": "1-3", "speed": "high",
   "faults": [{"type": "replug", "command": "getvar:*", "return": {"port": "2-3", "speed": "super"}}]},
  {"name": "shy", "port": "1-4", "serial": "SHY4",
   "faults": [{"type": "serial_unreadable", "command": "getvar:lock"}]},
  {"name": "slow", "port": "1-5", "rate": 4194304},
  {"name": "brief", "port": "1-6", "faults": [{"type": "unplug", "after_seconds": 1}]},
  {"name": "fast-clock", "port": "1-7", "time_scale": 0.1, "faults": [{"type": "no_answer", "command": "getvar:*"}]}
]}
JSON

# Lines of the peer's output, with every "in" line cut to its status and first 4 bytes.
heads() { sed -E "s/^(in [A-Z_]+ [0-9]+ '.{0,4}).*/\1/"; }

body() {
  expect_eq "noise, failures, silence, floods, another DATA size" "open OK
claim OK
out OK 14
in OK 20 'WHATinjected failure'
in OK 5 'okayx'
in OK 0 ''
in OK 8 'OKAYvusb'
out OK 15
in OK 18 'INFO\xff\xfe\xc3(bad utf-8\x80'
in OK 23 'FAILsecond getvar fails'
out OK 9
in LIBUSB_ERROR_TIMEOUT 0 ''
out OK 9
in OK 16 'INFOflood line 1'
in OK 16 'INFOflood line 2'
in OK 16 'INFOflood line 3'
in OK 8 'OKAYdone'
out OK 17
in OK 12 'DATA00000010'
out OK 16
in OK 4 'OKAY'" "$("$VUSB_PEER" open 1-1 claim out getvar:product in 64 500 in 64 500 in 64 500 in 64 500 \
      out getvar:serialno in 64 500 in 64 500 out "oem quiet" in 64 100 \
      out "oem flood" in 64 500 in 64 500 in 64 500 in 64 500 \
      out download:00000020 in 64 500 out 0123456789abcdef in 64 500)"
  expect_eq "log of the noisy device" "getvar:product	OKAY vusb [fault unknown_header] [fault lower_case_header] [fault empty_packet]
getvar:serialno	(no answer) [fault fail] [fault non_utf8]
oem quiet	(no answer) [fault no_answer]
oem flood	OKAY done [fault info_flood]
download:00000020	DATA 16 [fault data_size]
data	OKAY 16 bytes" "$(commands_of noisy)"

  ctl fault noisy '{"type": "fail", "command": "getvar:product", "message": "injected later"}'
  expect_eq "fault injected at run time" "in OK 18 'FAILinjected later'" \
    "$("$VUSB_PEER" open 1-1 claim out getvar:product in 64 500 | grep '^in')"

  expect_eq "leaving the bus 10 bytes into a download" "open OK
claim OK
out OK 17
in OK 12 'DATA00000020'
out LIBUSB_ERROR_NO_DEVICE 10" "$("$VUSB_PEER" open 1-2 claim out download:00000020 in 64 500 out 0123456789ABCDEFGHIJ)"
  wait_for leaver present
  expect_eq "back at 2-1 at SuperSpeed, and working" "  2-1 18d1:4ee0 speed 4 serial-index 0 if 0/255/66/3 ep 81/1024 ep 01/1024
in OK 12 'DATA00000004'
in OK 4 'OKAY'
in OK 4 'OKAY'" "$("$VUSB_PEER" list open 2-1 claim out download:00000004 in 64 500 out abcd in 64 500 \
      out flash:boot in 64 500 | grep '2-1\|^in')"
  expect_eq "partition after the return" "abcd" "$(head -c 4 "$VUSB_STATE/leaver/partitions/boot.img")"

  expect_eq "answers the getvar, then re-enumerates" "out OK 14
in OK 8 'OKAYvusb'
out LIBUSB_ERROR_NO_DEVICE 0" "$("$VUSB_PEER" open 1-3 claim out getvar:product in 64 500 sleep 50 out getvar:product | grep '^in\|^out')"
  wait_for hopper present
  expect_eq "the replugged device" "  2-3 18d1:4ee0 speed 4 serial-index 0 if 0/255/66/3 ep 81/1024 ep 01/1024" \
    "$("$VUSB_PEER" list | grep ' 2-3 ')"

  expect_eq "serial unreadable from a command on" "open OK
serial SHY4
claim OK
out OK 11
in OK 20 'FAILunknown variable'
serial LIBUSB_ERROR_ACCESS" "$("$VUSB_PEER" open 1-4 serial claim out getvar:lock in 64 500 serial)"

  # 4 MiB/s: 1 MiB cannot pass in 100 ms; exactly 0.1 s worth of bytes is taken.
  expect_eq "rate limit and time-out" "outzeros LIBUSB_ERROR_TIMEOUT 419430" \
    "$("$VUSB_PEER" open 1-5 claim out download:00100000 in 64 500 outzeros 1048576 100 | grep outzeros)"
  local start end
  start=$(date +%s%N)
  "$VUSB_PEER" open 1-5 claim outzeros 629146 5000 > "$WORK/rest.out"
  end=$(date +%s%N)
  expect_eq "the rest of the download" "outzeros OK 629146" "$(grep outzeros "$WORK/rest.out")"
  (( end - start >= 140000000 )) || fail "629146 bytes at 4 MiB/s took only $(( (end - start) / 1000000 )) ms"

  ctl fault shy '{"type": "slow_enumeration", "seconds": 1}'
  start=$(date +%s%N)
  "$VUSB_PEER" list > /dev/null
  end=$(date +%s%N)
  (( end - start >= 1000000000 )) || fail "a slow enumeration took only $(( (end - start) / 1000000 )) ms"

  # Its clock runs ten times fast: the host's 20 000 ms last 2 real seconds.
  start=$(date +%s%N)
  expect_eq "a time limit on a fast clock" "in LIBUSB_ERROR_TIMEOUT 0 ''" \
    "$("$VUSB_PEER" open 1-7 claim out getvar:product in 64 20000 | grep '^in')"
  end=$(date +%s%N)
  (( end - start >= 2000000000 && end - start < 15000000000 )) ||
    fail "a limit of 20 s at a time scale of 0.1 ran out after $(( (end - start) / 1000000 )) ms"

  wait_for brief absent
  expect_eq "timed unplug" "@plug 1-6 speed 3 fastboot
@fault unplug
@unplug" "$(ctl log brief)"
  finish
}

run_on_bus "$WORK/bus.json"
