#!/usr/bin/env bash
# An image that the sparse path cannot bring to the device whole fails before anything of it
# is sent: the partition keeps what it held and the device saw no download. And the pieces of
# a raw image always fit the buffer, also a buffer of 1 MiB, where the split size leaves the
# sparse headers no margin.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"
MIB=1048576

# ---- a size that is not a whole number of blocks, over a 3 MiB buffer ----------------------
head -c $((2 * MIB)) /dev/urandom >"$work/first.img"
head -c $((9 * MIB + 7)) /dev/urandom >"$work/odd.img"
scenario odd '{"devices": [{"name": "phone", "port": "1-2", "serial": "C1", "max_download_size": "3M",
  "partitions": {"boot": "16M"}}]}'
dir=$(package odd "flash: {partition: boot, file: $work/first.img, timeout: {seconds: 30}}" \
  "flash: {partition: boot, file: $work/odd.img, retry: 2, timeout: {seconds: 30}}")
job "$dir" odd
expect_eq "odd size: status" 1 "$status"
grep -qF "$work/odd.img: 7 leftover bytes (data written must be a multiple of blocksize 4096)" "$work/out" ||
  fail "odd size: the failure does not name the file and its 7 leftover bytes: $(grep -i leftover "$work/out" | head -2)"
# The first step's image whole, then nothing more for the second step (its two attempts).
expect_eq "odd size: device log" "$(printf 'getvar:max-download-size\tOKAY 0x00300000
download:00200000\tDATA 2097152
data\tOKAY 2097152 bytes
flash:boot\tOKAY raw 2097152 bytes at 0')" "$(commands)"
expect_partition "odd size: the partition keeps the first image" "$work/first.img" $((16 * MIB))

# ---- raw and fill blocks in turn over a 1 MiB buffer ----------------------------------------
# Raw blocks, then raw and fill blocks in turn: at a split size of 1 MiB a piece whose last
# block closes a fill chunk and opens a raw one would end over the buffer.
python3 - "$work/turns.img" <<'PY'
import os, struct, sys
out = bytearray()
for block in range(809):
    if 109 <= block < 709 and (block - 109) % 2 == 1:
        out += struct.pack("<I", 0x01020304 + block) * 1024
    else:
        out += os.urandom(4096)
open(sys.argv[1], "wb").write(out)
PY
scenario turns '{"devices": [{"name": "phone", "port": "1-2", "serial": "C2", "max_download_size": "1M",
  "partitions": {"boot": "8M"}}]}'
dir=$(package turns "flash: {partition: boot, file: $work/turns.img, timeout: {seconds: 30}}")
job "$dir" turns
expect_eq "turns: status" 0 "$status"
expect_partition "turns" "$work/turns.img" $((8 * MIB))
sizes=$(commands | sed -n 's/^download:\([0-9a-f]*\)\t.*/\1/p')
[[ $(wc -l <<<"$sizes") -ge 3 ]] || fail "turns: fewer than three pieces: $sizes"
for size in $sizes; do
  ((16#$size <= MIB)) || fail "turns: a piece of $((16#$size)) bytes over the buffer of $MIB"
done
commands | grep -q FAIL && fail "turns: the device refused something: $(commands | grep FAIL)"

finish
