#!/usr/bin/env bash
# Eight processes flash eight devices at once while other processes list the bus.
source "$(dirname "$0")/testlib.sh"

{
  echo '{"devices": ['
  for n in 1 2 3 4 5 6 7 8; do
    echo "{\"name\": \"d$n\", \"port\": \"1-$n\", \"serial\": \"S$n\", \"partitions\": {\"boot\": \"4M\"}}"
    [[ $n == 8 ]] || echo ','
  done
  echo ']}'
} > "$WORK/bus.json"

body() {
  local pids=() n
  for n in 1 2 3 4 5 6 7 8; do
    head -c $((3000000 + n * 4096)) /dev/urandom > "$WORK/image$n"
    "$VUSB_PEER" open "1-$n" claim download "$WORK/image$n" out flash:boot in 64 30000 > "$WORK/peer$n.out" &
    pids+=($!)
  done
  for _ in 1 2 3; do
    expect_eq "listing during the flashes" "devices 8" "$("$VUSB_PEER" list | head -1)"
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "a flashing process failed"; done
  for n in 1 2 3 4 5 6 7 8; do
    expect_eq "answers of device $n" "in OK 4 'OKAY'" "$(grep '^in' "$WORK/peer$n.out")"
    cmp -n "$(stat -c %s "$WORK/image$n")" "$WORK/image$n" "$VUSB_STATE/d$n/partitions/boot.img" ||
      fail "device $n holds other bytes"
  done
  finish
}

run_on_bus "$WORK/bus.json"
