#!/usr/bin/env bash
# Flash steps of a real job against an emulated device: the gzip path at every kind of level
# (and the -gzip_level setting overriding the step's), the sparse pieces, and the buffer size
# read once per process unless the reading failed. Each time the
# partition holds the image, the device logged one download and one flash per piece, and the
# pieces it kept unpack with the real tools (zcat, simg2img) to the image's own bytes.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"
MIB=1048576

# text_image PATH SIZE: words with some repetition, so that levels 2 and 9 compress differently.
text_image() {
  python3 -c 'import random, sys
rng = random.Random(7); words = [("w%d" % i) * rng.randint(1, 4) for i in range(3000)]
out = bytearray()
while len(out) < int(sys.argv[2]): out += (" ".join(rng.choice(words) for _ in range(12)) + "\n").encode()
open(sys.argv[1], "wb").write(out[:int(sys.argv[2])])' "$1" "$2"
}

# chunk IMAGE INDEX SIZE: the INDEX-th (from 0) chunk of SIZE bytes of IMAGE.
chunk() { tail -c +$(($2 * $3 + 1)) "$1" | head -c "$3"; }

# expect_gzip_member WHAT FILE: one gzip member laid out as the device expects it.
expect_gzip_member() {
  python3 - "$2" <<'PY' || fail "$1: $(basename "$2") is not a member as expected"
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:4] == b"\x1f\x8b\x08\x04", data[:4]
assert data[8:10] == b"\x02\xff", data[8:10]
assert data[10:16] == b"\x08\x00IG\x04\x00", data[10:16]
assert struct.unpack("<I", data[16:20])[0] == len(data)
PY
}

# ---- gzip path: chunks of the buffer size, one download and one flash each ----------------
scenario gzip '{"devices": [{"name": "phone", "port": "1-2", "serial": "G1", "max_download_size": "1M",
  "keep_downloads": true, "partitions": {"boot": "8M"}}]}'
text_image "$work/text.img" $((5 * MIB / 2))
size=$((5 * MIB / 2))
declare -A member_bytes
while IFS='|' read -r name step_level setting used; do
  dir=$(package "gz-$step_level-$setting" \
    "flash: {partition: boot, file: $work/text.img, gzip_level: $step_level, timeout: {minutes: 1}}")
  flags=()
  [[ $setting != - ]] && flags=(-gzip_level "$setting")
  job "$dir" gzip "${flags[@]}"
  expect_eq "$name: status" 0 "$status"
  expect_partition "$name" "$work/text.img" $((8 * MIB))
  grep -qxF "use gzip level: $used" "$work/out" || fail "$name: no [use gzip level: $used]"
  grep -qxF "start flash file： $work/text.img" "$work/out" || fail "$name: no start line"
  kind=$( ((used == 0)) && echo raw || echo gzip)
  expected=$(printf 'getvar:max-download-size\tOKAY 0x00100000')
  all=""
  for i in 0 1 2; do
    raw=$(( i < 2 ? MIB : MIB / 2 ))
    piece=$(printf '%s/downloads/%04d.bin' "$state" $((i + 1)))
    bytes=$(stat -c %s "$piece")
    expected+=$(printf '\ndownload:%08x\tDATA %d\ndata\tOKAY %d bytes\nflash:boot\tOKAY %s %d bytes at %d' \
      "$bytes" "$bytes" "$bytes" "$kind" "$raw" $((i * MIB)))
    if ((used == 0)); then
      cmp -s "$piece" <(chunk "$work/text.img" $i $MIB) || fail "$name: piece $i is not the raw chunk"
    else
      expect_gzip_member "$name" "$piece"
      cmp -s <(zcat "$piece") <(chunk "$work/text.img" $i $MIB) || fail "$name: piece $i does not unpack to its chunk"
      # MTIME (bytes 4-7) aside, the member is what the level makes of the chunk.
      all+=$(tail -c +9 "$piece" | sha256sum)
    fi
  done
  expect_eq "$name: device log" "$expected" "$(commands)"
  expect_eq "$name: no fourth piece" "" "$(ls "$state/downloads" | sed -n 4p)"
  expect_eq "$name: ready lines" 3 "$(grep -c '^split gzip file over, begin download in ' "$work/out")"
  member_bytes[$name]=$all
done <<'CASES'
level 0|0|-|0
level 2|2|-|2
level 9|9|-|9
setting 2 over step 9|9|2|2
setting 0 over step 9|9|0|0
CASES
[[ ${member_bytes[level 2]} != "${member_bytes[level 9]}" ]] || fail "levels 2 and 9 made the same members"
expect_eq "setting 2 compresses as level 2" "${member_bytes[level 2]}" "${member_bytes[setting 2 over step 9]}"

# An empty file: no piece at all; one byte: one member and one flash.
for size in 0 1; do
  head -c "$size" /dev/urandom >"$work/tiny-$size.img"
  dir=$(package "tiny-$size" "flash: {partition: boot, file: $work/tiny-$size.img, gzip_level: 2, timeout: {minutes: 1}}")
  job "$dir" gzip
  expect_eq "gzip of $size bytes: status" 0 "$status"
  expect_eq "gzip of $size bytes: flashes" "$size" "$(commands | grep -c '^flash:boot')"
  expect_eq "gzip of $size bytes: downloads" "$size" "$(commands | grep -c '^download:')"
  expect_partition "gzip of $size bytes" "$work/tiny-$size.img" $((8 * MIB))
done
cmp -s <(zcat "$state/downloads/0001.bin") "$work/tiny-1.img" || fail "one byte: member does not unpack to it"

# Random bytes do not compress: a random chunk of the buffer's size would make a member a few
# bytes over the buffer, so it goes as two members of half a chunk each, one download and one
# flash each, written one after another; the text chunk between them stays one member.
img=$work/random.img
{ head -c "$MIB" /dev/urandom; chunk "$work/text.img" 0 "$MIB"; head -c $((MIB / 2)) /dev/urandom; } >"$img"
dir=$(package random "flash: {partition: boot, file: $img, gzip_level: 2, timeout: {minutes: 1}}")
job "$dir" gzip
expect_eq "random chunks: status" 0 "$status"
expect_partition "random chunks" "$img" $((8 * MIB))
expected=$(printf 'getvar:max-download-size\tOKAY 0x00100000')
offset=0 n=0
for raw in $((MIB / 2)) $((MIB / 2)) "$MIB" $((MIB / 2)); do
  n=$((n + 1))
  piece=$(printf '%s/downloads/%04d.bin' "$state" "$n")
  bytes=$(stat -c %s "$piece")
  ((bytes <= MIB)) || fail "random chunks: a download of $bytes bytes, over the buffer"
  expect_gzip_member "random chunks" "$piece"
  cmp -s <(zcat "$piece") <(tail -c +$((offset + 1)) "$img" | head -c "$raw") ||
    fail "random chunks: the piece at $offset does not unpack to its bytes"
  expected+=$(printf '\ndownload:%08x\tDATA %d\ndata\tOKAY %d bytes\nflash:boot\tOKAY gzip %d bytes at %d' \
    "$bytes" "$bytes" "$bytes" "$raw" "$offset")
  offset=$((offset + raw))
done
expect_eq "random chunks: device log" "$expected" "$(commands)"
expect_eq "random chunks: ready lines" 4 "$(grep -c '^split gzip file over, begin download in ' "$work/out")"
expect_eq "random chunks: flashed lines" 4 "$(grep -c '^download over in  ' "$work/out")"
# Progress counts raw bytes: the halves of a chunk move the bar by half a chunk each (of
# 2.5 MiB: 20, 40, 80 percent, and the last held at 99 until the job ends). The producer's
# queue note, printed from its own thread, can land inside a bar's line: it is taken out.
expect_eq "random chunks: progress after each piece" "20 40 80 99" \
  "$(perl -0pe 's/gzip cache:  \d+\n//g' "$work/out" | grep -aoE '[0-9]+%:[^%]*$' | grep -oE '^[0-9]+' |
    tr '\n' ' ' | sed 's/ $//')"

# The pieces of a smaller split, unpacked together by simg2img, give the image back.
img=$work/mid.img
{ head -c $((2 * MIB)) /dev/urandom; head -c $((3 * MIB)) /dev/zero; head -c $((2 * MIB)) /dev/urandom; } >"$img"
dir=$(package mid "flash: {partition: boot, file: $img, timeout: {minutes: 1}}")
job "$dir" gzip
expect_eq "sparse pieces: status" 0 "$status"
simg2img "$state"/downloads/*.bin "$work/unpacked.img" && cmp -s "$work/unpacked.img" "$img" ||
  fail "sparse pieces: simg2img does not give the image back"
(($(ls "$state/downloads" | wc -l) >= 3)) || fail "sparse pieces: fewer than 3"

# ---- a 2 MiB buffer leaves the sparse headers no margin: by the split size alone this image's
# first piece would be 28 bytes over the buffer (a raw block opening a chunk right after a zero
# block, at the edge); the pieces end where the buffer does instead, and the image lands whole
python3 -c 'import os, sys
out = bytearray(os.urandom(71 * 4096))
for _ in range(600): out += bytes(4096) + os.urandom(4096)
open(sys.argv[1], "wb").write(out)' "$work/edge.img"
scenario edge '{"devices": [{"name": "phone", "port": "1-2", "serial": "E2", "max_download_size": "2M",
  "partitions": {"boot": "8M"}}]}'
on_bus edge "$flasher" -port 1-2 -path "$work" -cmd "flash boot $work/edge.img"
state=$work/edge-state/phone
expect_eq "2 MiB buffer: status" 0 "$status"
expect_eq "2 MiB buffer: no message" "" "$(cat "$work/err")"
expect_partition "2 MiB buffer" "$work/edge.img" $((8 * MIB))
for size in $(commands | sed -n 's/^download:\([0-9a-f]*\)\t.*/\1/p'); do
  ((16#$size <= 2 * MIB)) || fail "2 MiB buffer: a piece of $((16#$size)) bytes"
done
commands | grep -q FAIL && fail "2 MiB buffer: the device refused: $(commands | grep FAIL)"

# ---- the buffer size: once per process, again only after a failed reading ------------------
head -c $((MIB / 2)) /dev/urandom >"$work/small.img"
head -c $((5 * MIB)) /dev/urandom >"$work/five.img"
two_flashes=("flash: {partition: boot, file: $work/small.img, timeout: {minutes: 1}}"
  "flash: {partition: boot, file: $work/five.img, timeout: {minutes: 1}}")
dir=$(package twice "${two_flashes[@]}")
while IFS='|' read -r name extra getvars lines used; do
  scenario mds "{\"devices\": [{\"name\": \"phone\", \"port\": \"1-2\", \"serial\": \"M1\",
    \"max_download_size\": \"3M\", \"partitions\": {\"boot\": \"8M\"}$extra}]}"
  job "$dir" mds
  expect_eq "$name: status" 0 "$status"
  expect_eq "$name: getvars" "$getvars" "$(commands | grep -c '^getvar:max-download-size')"
  expect_eq "$name: failed readings" "$lines" \
    "$(grep -c '^can not read max-download-size, read var: ' "$work/out")"
  expect_eq "$name: sizes used" "$used" "$(grep '^max-download-size: ' "$work/out" | tr '\n' ' ')"
done <<'CASES'
read once||1|0|max-download-size:  3145728 max-download-size:  3145728 
FAIL once, then asked again|, "faults": [{"type": "fail", "command": "getvar:max-download-size", "message": "later"}]|2|1|max-download-size:  268435456 max-download-size:  3145728 
CASES

finish
