#!/usr/bin/env bash
# An image larger than 4 GiB, mostly holes, on the sparse path of a real job: every piece
# describes the whole image, fits the buffer, and the partition ends up holding the image.
# The lab punches holes for zero fills, so neither disk nor time grows with the image.
# ctest-label: long
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"
MIB=1048576

# Data at the start, across the 4 GiB line and at the end; holes between.
big=$work/big.img
size=$((4096 * MIB + 8 * MIB))
truncate -s "$size" "$big"
for offset in 0 $((4096 * MIB - MIB / 2)) $((size - MIB)); do
  head -c "$MIB" /dev/urandom | dd of="$big" bs=4096 seek=$((offset / 4096)) conv=notrunc status=none
done
scenario big '{"devices": [{"name": "phone", "port": "1-2", "serial": "B1", "max_download_size": "3M",
  "keep_downloads": true, "partitions": {"boot": "4200M"}}]}'
dir=$(package big "flash: {partition: boot, file: $big, timeout: {minutes: 5}}")
job "$dir" big
expect_eq "past 4 GiB: status" 0 "$status"
grep -qxF "生成sparse格式文件, split>>2" "$work/out" || fail "past 4 GiB: no split line"
expect_partition "past 4 GiB" "$big" $((4200 * MIB))
pieces=$(ls "$state/downloads" | wc -l)
((pieces >= 2)) || fail "past 4 GiB: $pieces pieces"
expect_eq "past 4 GiB: one flash per piece" "$(yes $'flash:boot\tOKAY sparse' | head -n "$pieces")" \
  "$(commands | grep '^flash:' | grep -o $'^flash:boot\tOKAY sparse')"
n=0
while read -r hex; do
  n=$((n + 1))
  piece=$(printf '%s/downloads/%04d.bin' "$state" "$n")
  expect_eq "past 4 GiB: piece $n size" "$((16#$hex))" "$(stat -c %s "$piece")"
  ((16#$hex <= 3 * MIB)) || fail "past 4 GiB: piece $n of $((16#$hex)) bytes"
  # Every piece describes the whole image: its header counts all the image's blocks.
  expect_eq "past 4 GiB: piece $n blocks" "$((size / 4096))" \
    "$(od -An -tu4 -j16 -N4 "$piece" | tr -d ' ')"
done < <(commands | sed -n 's/^download:\([0-9a-f]*\).*/\1/p')
expect_eq "past 4 GiB: one done line per piece" "$pieces" "$(grep -c '^download over in  ' "$work/out")"

finish
