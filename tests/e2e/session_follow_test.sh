#!/usr/bin/env bash
# The device session of a real job follows its device across the bus: to another port at
# SuperSpeed by its serial, never as "dfu-device", never to a second device that reports the
# same serial; another device whose serial cannot be read fails every reconnection while it
# is there. Each job runs two getvar steps with a reconnection before each.
source "$(dirname "$0")/lab.sh"

pkg=$work/pkg
mkdir -p "$pkg"
cat >"$pkg/fastboot.yaml" <<'YAML'
version: 1.0
support: [lab]
actions:
  - getvar: {args: product, timeout: {seconds: 10}}
  - getvar: {args: product, timeout: {seconds: 10}}
YAML

# The same with three getvar steps, for stories that need a step after the device changed.
pkg3=$work/pkg3
mkdir -p "$pkg3"
sed 's/^actions:$/actions:\n  - getvar: {args: product, timeout: {seconds: 10}}/' "$pkg/fastboot.yaml" >"$pkg3/fastboot.yaml"

# job SCENARIO [BACKGROUND [PACKAGE]]: the job on a fresh bus; BACKGROUND (a shell text that
# may use $VUSBCTL) runs beside it on the same bus.
job() {
  on_bus "$1" bash -c '"$0" -path "$1" -port 1-2 -id follow & pid=$!
    eval "$2"; wait $pid' "$flasher" "${3:-$pkg}" "${2:-}"
}
commands_of() { grep -v '^@' "$work/$1-state/$2/commands.log" || true; }
count() { grep -cxF -- "$1" "$work/out"; }

two_getvars=$(printf 'getvar:product\tOKAY vusb\ngetvar:product\tOKAY vusb')
speed_line="refresh port path:  [2, 1] switch usb speed:  USB 3.0 (超高速)"

# Followed: the first step learns the serial, the device then re-enumerates at 2-1 at
# SuperSpeed, and the second step finds it there.
scenario moves '{"devices": [{"name": "phone", "port": "1-2", "speed": "high", "serial": "F1",
  "faults": [{"type": "replug", "command": "getvar:product", "return": {"port": "2-1", "speed": "super"}}]}]}'
job moves
expect_eq "moves: status" 0 "$status"
expect_eq "moves: serial learned" 1 "$(count 'refresh serial_number:  F1')"
expect_eq "moves: refresh line" 1 "$(count "$speed_line")"
expect_eq "moves: notification" 1 "$(count 'notification@switch usb speed: USB 3.0 (超高速)')"
expect_eq "moves: both answered" "$(printf 'getvar:product\tOKAY vusb [fault replug]\ngetvar:product\tOKAY vusb')" \
  "$(commands_of moves phone)"
grep -q '^@plug 2-1 speed 4 fastboot' "$work/moves-state/phone/commands.log" || fail "moves: never at 2-1"

# "dfu-device" is not followed: the session waits at 1-2 until the device is put back there.
scenario dfu '{"devices": [{"name": "phone", "port": "1-2", "serial": "dfu-device",
  "faults": [{"type": "replug", "command": "getvar:product", "return": {"port": "2-1", "speed": "super"}}]}]}'
job dfu 'sleep 5; $VUSBCTL replug phone --port 1-2 >/dev/null'
expect_eq "dfu: status" 0 "$status"
expect_eq "dfu: no refresh line" 0 "$(grep -c '^refresh port path: ' "$work/out")"
reconnects=$(count 'reconnect fastboot device...')
((reconnects >= 2)) || fail "dfu: $reconnects reconnection attempts while it was away"
expect_eq "dfu: both answered at 1-2" "$two_getvars" \
  "$(commands_of dfu phone | sed 's/ \[fault replug\]//')"

# Two devices reporting the session's serial: it stays at its port, the others hear nothing.
scenario twins '{"devices": [
  {"name": "before", "port": "1-1", "serial": "T1"},
  {"name": "phone", "port": "1-2", "serial": "T1"},
  {"name": "after", "port": "1-3", "serial": "T1"}]}'
job twins
expect_eq "twins: status" 0 "$status"
expect_eq "twins: no refresh line" 0 "$(grep -c '^refresh port path: ' "$work/out")"
expect_eq "twins: the session's device answered" "$two_getvars" "$(commands_of twins phone)"
expect_eq "twins: the earlier twin heard nothing" "" "$(commands_of twins before)"
expect_eq "twins: the later twin heard nothing" "" "$(commands_of twins after)"

# A twin at another port from the start: the session's device answers the first getvar and
# re-enumerates at 2-5. Two devices carry the serial, none at the session's port: the job
# fails and the twin hears nothing.
scenario twin_moves '{"devices": [
  {"name": "phone", "port": "1-2", "serial": "SAME",
   "faults": [{"type": "replug", "command": "getvar:product", "return": {"port": "2-5", "speed": "super"}}]},
  {"name": "twin", "port": "1-3", "serial": "SAME"}]}'
job twin_moves
expect_eq "twin moves: status" 1 "$status"
expect_eq "twin moves: the twin heard nothing" "" "$(commands_of twin_moves twin)"
expect_eq "twin moves: the phone answered once" "getvar:product	OKAY vusb [fault replug]" \
  "$(commands_of twin_moves phone)"
expect_eq "twin moves: the reason, once" 1 "$(count "the serial 'SAME' has been reported by more than one device: the device is not followed away from port [1, 2]")"
grep -q 'Fastboot disconnected and unable to reconnect successfully!' "$work/out" ||
  fail "twin moves: no disconnection message"

# The session's device X moves to 2-5 and a stranger Y is plugged at X's old port: every
# later step goes to X at its new port, none to Y.
scenario stranger '{"devices": [{"name": "phone", "port": "1-2", "serial": "XXX",
  "faults": [{"type": "replug", "command": "getvar:product", "return": {"port": "2-5", "speed": "super"}}]}]}'
job stranger 'until $VUSBCTL state phone | grep -q "\"port\": *\"2-5\""; do sleep 0.05; done
  $VUSBCTL add "{\"name\": \"stranger\", \"port\": \"1-2\", \"serial\": \"YYY\"}" >/dev/null'
expect_eq "stranger: status" 0 "$status"
expect_eq "stranger: followed to 2-5" 1 "$(count 'refresh port path:  [2, 5] switch usb speed:  USB 3.0 (超高速)')"
expect_eq "stranger: never adopted" 0 "$(grep -c 'refresh serial_number:  YYY' "$work/out")"
expect_eq "stranger: the phone answered both" "$two_getvars" \
  "$(commands_of stranger phone | sed 's/ \[fault replug\]//')"
expect_eq "stranger: the stranger heard nothing" "" "$(commands_of stranger stranger)"

# A serial is shared once two devices show it in one walk, whichever way the session came to
# hold it, and whatever else the walk met. Each story ends with the session's device gone for
# good and a bystander the only carrier of its serial: the job fails, the bystander hears
# nothing.
export gone_after_first_getvar='"faults": [{"type": "unplug", "command": "getvar:product"}]'
bystander_untouched() {
  expect_eq "$1: status" 1 "$status"
  expect_eq "$1: the bystander heard nothing" "" "$(commands_of "$1" bystander)"
  grep -q "has been reported by more than one device" "$work/out" || fail "$1: no reason line"
}
# Adopted: the session's device leaves; a device with the serial T1, which the bystander at
# 1-3 already carries, takes its port and is adopted, then leaves too.
scenario adopted_shared '{"devices": [{"name": "phone", "port": "1-2", "serial": "S1", '"$gone_after_first_getvar"'},
  {"name": "bystander", "port": "1-3", "serial": "T1"}]}'
job adopted_shared '$VUSBCTL wait phone absent --timeout 20 >/dev/null
  $VUSBCTL add "{\"name\": \"renamed\", \"port\": \"1-2\", \"serial\": \"T1\", $gone_after_first_getvar}" >/dev/null' "$pkg3"
bystander_untouched adopted_shared
expect_eq "adopted_shared: adopted" 1 "$(count 'refresh serial_number:  T1')"
# A twin in ADB mode, which comes back in fastboot mode once the session's device is gone.
scenario adb_twin '{"devices": [{"name": "phone", "port": "1-2", "serial": "S1", '"$gone_after_first_getvar"'},
  {"name": "bystander", "port": "1-3", "serial": "S1", "mode": "adb"}]}'
job adb_twin '$VUSBCTL wait phone absent --timeout 20 >/dev/null
  $VUSBCTL replug bystander --mode fastboot >/dev/null'
bystander_untouched adb_twin
# Walks that failed on a device whose serial cannot be read still saw the twin; the reason
# for those failures names the unreadable device.
scenario unreadable_twin '{"devices": [{"name": "phone", "port": "1-2", "serial": "S1", '"$gone_after_first_getvar"'},
  {"name": "bystander", "port": "1-3", "serial": "S1"},
  {"name": "locked", "port": "1-4", "serial": "L1", "serial_readable": false}]}'
job unreadable_twin 'sleep 3; $VUSBCTL unplug locked >/dev/null; $VUSBCTL unplug bystander >/dev/null
  $VUSBCTL wait phone absent --timeout 30 >/dev/null; $VUSBCTL plug bystander >/dev/null'
bystander_untouched unreadable_twin
expect_eq "unreadable_twin: the unreadable device named once" 1 \
  "$(count 'the serial of the fastboot device at port [1, 4] cannot be read: the job'"'"'s device cannot be told from it')"

# Another fastboot device whose serial cannot be read: every walk fails on it until it leaves.
scenario unreadable '{"devices": [{"name": "phone", "port": "1-2", "serial": "U1"},
  {"name": "other", "port": "1-3", "serial": "X9", "serial_readable": false}]}'
job unreadable 'sleep 5; $VUSBCTL unplug other >/dev/null'
expect_eq "unreadable: status" 0 "$status"
reconnects=$(count 'reconnect fastboot device...')
((reconnects >= 2 && reconnects < 10)) || fail "unreadable: $reconnects reconnection attempts"
expect_eq "unreadable: answered once it left" "$two_getvars" "$(commands_of unreadable phone)"
expect_eq "unreadable: the other heard nothing" "" "$(commands_of unreadable other)"
expect_eq "unreadable: the hint names it once" 1 \
  "$(grep -c '^orvek-flasher: the fastboot device at port 1-3 cannot be read (LIBUSB_ERROR_[A-Z_]*[:)].*; a job tells its own device from the others only when every fastboot device on the host can be read' "$work/err")"

# One that this user may not open: the job fails, and the hint says why (on Linux the udev
# rule; on Windows the same refusal means another program holds it).
denied_cause="no permission to open it; the udev rule 60-orvek-flasher.rules gives it"
[[ ${ORVEK_FLASHER_SYSTEM:-linux} == windows ]] &&
  denied_cause="another program holds it (an adb or fastboot server, a phone suite, another flash job)"
scenario denied '{"devices": [{"name": "phone", "port": "1-2", "serial": "D1"},
  {"name": "other", "port": "1-3", "serial": "D2", "open_denied": true}]}'
job denied ''
expect_eq "denied bystander: status" 1 "$status"
expect_eq "denied bystander: hint" "orvek-flasher: the fastboot device at port 1-3 cannot be read (LIBUSB_ERROR_ACCESS: $denied_cause); a job tells its own device from the others only when every fastboot device on the host can be read, so it cannot reconnect while that device is there: unplug it, or let this program open it, then start the job again" \
  "$(grep '^orvek-flasher: the fastboot device' "$work/err")"
expect_eq "denied bystander: the other heard nothing" "" "$(commands_of denied other)"

finish
