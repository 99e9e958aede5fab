#!/usr/bin/env bash
# Images that are already Android sparse images (img2simg of ext4 file systems with files,
# runs of one repeated word and empty space) reach the partition exactly as simg2img expands
# them, on the sparse path, the gzip path and with "-cmd flash": whole when they fit the
# buffer, else in pieces that each fit, are valid sparse images on their own, together give
# the image, and number no more than simg2simg makes for the same buffer. Malformed ones fail
# with a text naming the file and the fault before the device is sent anything.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"
MIB=1048576
GIB=$((1024 * MIB))
PART_SIZE=$((6 * GIB))  # a sparse file: only what is written costs disk

# simg PYTHON_ARGS...: rewrites sparse images (see the commands below).
simg() {
  python3 - "$@" <<'PY'
import struct, sys, zlib
HEADER, CHUNK = struct.Struct("<I4H4I"), struct.Struct("<2H2I")
RAW, FILL, DONT_CARE, CRC32 = 0xCAC1, 0xCAC2, 0xCAC3, 0xCAC4

def read(path):
    data = open(path, "rb").read()
    _, _, _, file_header, chunk_header, block, total, count, _ = HEADER.unpack_from(data)
    chunks, at = [], file_header
    for _ in range(count):
        kind, _, blocks, size = CHUNK.unpack_from(data, at)
        chunks.append([kind, blocks, data[at + chunk_header:at + size]])
        at += size
    return block, total, chunks

def write(path, block, total, chunks):
    with open(path, "wb") as out:
        out.write(HEADER.pack(0xED26FF3A, 1, 0, 28, 12, block, total, len(chunks), 0))
        for kind, blocks, body in chunks:
            out.write(CHUNK.pack(kind, 0, blocks, 12 + len(body)) + body)

command, source, target = sys.argv[1:4]
block, total, chunks = read(source)
if command == "holes":
    # Zero fills become don't-care runs, and a checksum of the first chunk's bytes follows it.
    chunks = [[DONT_CARE, n, b""] if k == FILL and body == bytes(4) else [k, n, body]
              for k, n, body in chunks]
    chunks.insert(1, [CRC32, 0, struct.pack("<I", zlib.crc32(chunks[0][2]))])
elif command == "far":
    # The same chunks moved up to end LEAD_MIB MiB past 4 GiB, in an image of TOTAL_GIB GiB.
    end, size = (4096 + int(sys.argv[4])) * 1048576, int(sys.argv[5]) << 30
    lead = end // block - total
    chunks = [[DONT_CARE, lead, b""]] + [[DONT_CARE, n, b""] if k == FILL and body == bytes(4)
                                          else [k, n, body] for k, n, body in chunks]
    chunks.append([DONT_CARE, size // block - lead - total, b""])
    total = size // block
write(target, block, total, chunks)
PY
}

# ext4_simg NAME SIZE_MIB RANDOM_MIB: $work/NAME.simg, img2simg of an ext4 file system of
# SIZE_MIB holding random files, a file of one repeated word and a file of zeros.
ext4_simg() {
  local root=$work/$1-root
  mkdir -p "$root/data"
  for ((i = 0; i < $3; i += 2)); do head -c $((2 * MIB - 4096 * i)) /dev/urandom >"$root/data/r$i.bin"; done
  python3 -c 'import sys; open(sys.argv[1], "wb").write(b"\xab\xcd\x12\x34" * (3 << 20 >> 2))' "$root/word.bin"
  head -c $((2 * MIB)) /dev/zero >"$root/zeros.bin"
  truncate -s "$2M" "$work/$1.ext4"
  mke2fs -q -F -t ext4 -d "$root" "$work/$1.ext4"
  img2simg "$work/$1.ext4" "$work/$1.simg"
  rm -rf "$root" "$work/$1.ext4"
}

# expanded IMAGE: simg2img's expansion of IMAGE, made once ($work/IMAGE-name.expanded).
expanded() {
  local out=$work/$(basename "$1").expanded
  [[ -f $out ]] || simg2img "$1" "$out" || fail "simg2img refused $1"
  echo "$out"
}

# device NAME BUFFER: the scenario NAME: a device with a buffer of BUFFER bytes that keeps
# every download.
device() {
  scenario "$1" "{\"devices\": [{\"name\": \"phone\", \"port\": \"1-2\", \"serial\": \"SP1\",
    \"max_download_size\": \"$2\", \"keep_downloads\": true, \"partitions\": {\"boot\": \"6G\"}}]}"
}

# flash_by HOW IMAGE SCENARIO: flashes IMAGE with a job on the sparse path, a job on the gzip
# path, or "-cmd flash"; leaves $status, $state, $work/out and $work/err.
flash_by() {
  local how=$1 image=$2 scen=$3 dir
  case $how in
    sparse) dir=$(package "job-$scen" "flash: {partition: boot, file: $image, timeout: {minutes: 2}}")
            job "$dir" "$scen" ;;
    gzip) dir=$(package "job-$scen" "flash: {partition: boot, file: $image, gzip_level: 2, timeout: {minutes: 2}}")
          job "$dir" "$scen" ;;
    cmd) on_bus "$scen" "$flasher" -port 1-2 -path "$work" -cmd "flash boot $image"
         state=$work/$scen-state/phone ;;
  esac
}

# header_blocks FILE: the total blocks its sparse header declares.
header_blocks() { od -An -tu4 -j16 -N4 "$1" | tr -d ' '; }

ext4_simg files 64 12
simg holes "$work/files.simg" "$work/holes.simg"
simg far "$work/files.simg" "$work/far.simg" 24 5
for name in files holes far; do expanded "$work/$name.simg" >/dev/null; done
# What the chunks are made of, so that every kind is known to be covered.
python3 - "$work/files.simg" "$work/holes.simg" <<'PY' || fail "the images lack a kind of chunk"
import struct, sys
for path, kinds in zip(sys.argv[1:], ({0xCAC1}, {0xCAC1, 0xCAC3, 0xCAC4})):
    data, seen, at = open(path, "rb").read(), set(), 28
    for _ in range(struct.unpack_from("<I", data, 20)[0]):
        kind, _, blocks, size = struct.unpack_from("<2H2I", data, at)
        seen.add((kind, data[at + 12:at + 16]) if kind == 0xCAC2 else kind)
        at += size
    assert kinds <= seen, (path, seen)
    assert (0xCAC2, b"\xab\xcd\x12\x34") in seen, "no fill of the repeated word"
PY
(($(stat -c %s "$work/files.simg") > 12 * MIB)) || fail "the file system image is too small to need pieces"

# ---- over the buffer: pieces --------------------------------------------------------------
while IFS='|' read -r name image buffer how; do
  path=$work/$image.simg
  device split "$buffer"
  flash_by "$how" "$path" split
  expect_eq "$name: status" 0 "$status"
  expect_partition "$name" "$(expanded "$path")" "$PART_SIZE"
  pieces=$(ls "$state/downloads" | wc -l)
  ((pieces >= 2)) || fail "$name: $pieces piece(s)"
  # Each piece fits and describes the whole image; simg2img lays them one over another.
  for piece in "$state"/downloads/*.bin; do
    (($(stat -c %s "$piece") <= buffer)) || fail "$name: $(basename "$piece") is over the buffer"
    expect_eq "$name: $(basename "$piece") blocks" "$(header_blocks "$path")" "$(header_blocks "$piece")"
  done
  rm -f "$work/laid"
  whole=$(expanded "$path")
  simg2img "$state"/downloads/*.bin "$work/laid" && holds_image "$work/laid" "$(stat -c %s "$whole")" "$whole" ||
    fail "$name: the pieces laid in order are not the image"
  rm -rf "$work/peer" && mkdir "$work/peer"
  simg2simg "$path" "$work/peer/piece" "$buffer" || fail "$name: simg2simg refused the image"
  peer=$(ls "$work/peer" | wc -l)
  ((pieces <= peer)) || fail "$name: $pieces pieces, simg2simg makes $peer"
  expect_eq "$name: device log" "$(yes $'flash:boot\tOKAY sparse' | head -n "$pieces")" \
    "$(commands | grep '^flash:' | cut -d ' ' -f 1-2)"
  expect_eq "$name: ready lines" "$pieces" "$(grep -c '^split sparse file over, begin download in ' "$work/out")"
  expect_eq "$name: done lines" "$pieces" "$(grep -c '^download over in  ' "$work/out")"
  if [[ $how == gzip ]]; then
    grep -qxF "Android sparse image, flashed on the sparse path instead of the gzip path: $path" "$work/out" ||
      fail "$name: no line for the sparse image on the gzip path"
    ! grep -q 'gzip file\|use gzip level' "$work/out" || fail "$name: gzip lines"
  fi
  if [[ $how == cmd ]]; then
    # One progress line per piece, counting the bytes the image stands for up to all of them.
    expect_eq "$name: progress lines" "$pieces" "$(grep -cE '^[01]\.[0-9]+$' "$work/out")"
    expect_eq "$name: last progress" "1.0" "$(grep -E '^[01]\.[0-9]+$' "$work/out" | tail -n 1)"
    expect_eq "$name: result" "res=None%%" "$(tail -c 10 "$work/out")"
  fi
done <<CASES
sparse path, 4 MiB buffer|files|$((4 * MIB))|sparse
gzip path, 4 MiB buffer|files|$((4 * MIB))|gzip
-cmd flash, 4 MiB buffer|files|$((4 * MIB))|cmd
odd buffer of 3 MiB + 4097|files|$((3 * MIB + 4097))|sparse
odd buffer of 1 MiB + 3, -cmd flash|files|$((MIB + 3))|cmd
don't-care runs and a checksum, gzip path|holes|$((2 * MIB + 1000))|gzip
past 4 GiB, mostly holes|far|$((4 * MIB))|sparse
past 4 GiB, mostly holes, -cmd flash|far|$((5 * MIB + 12))|cmd
CASES

# ---- within the buffer: the file as it is, in one download ----------------------------------
for how in sparse gzip cmd; do
  name="within the buffer, $how"
  device whole 64M
  flash_by "$how" "$work/holes.simg" whole
  expect_eq "$name: status" 0 "$status"
  expect_partition "$name" "$(expanded "$work/holes.simg")" "$PART_SIZE"
  expect_eq "$name: downloads" "0001.bin" "$(ls "$state/downloads")"
  cmp -s "$state/downloads/0001.bin" "$work/holes.simg" || fail "$name: the download is not the file"
  [[ $how != gzip ]] || grep -qxF "Android sparse image, flashed on the sparse path instead of the gzip path: $work/holes.simg" \
    "$work/out" || fail "$name: no line for the sparse image on the gzip path"
done

# ---- malformed: the text, and nothing sent ---------------------------------------------------
# Two raw blocks, three fill blocks, four don't-care and one raw: chunks at bytes 28, 8232,
# 8248 and 8260; 12368 bytes.
python3 - "$work/small.simg" <<'PY'
import os, struct, sys
chunks = [(0xCAC1, 2, os.urandom(8192)), (0xCAC2, 3, b"\x01\x02\x03\x04"), (0xCAC3, 4, b""),
          (0xCAC1, 1, os.urandom(4096))]
with open(sys.argv[1], "wb") as out:
    out.write(struct.pack("<I4H4I", 0xED26FF3A, 1, 0, 28, 12, 4096, 10, len(chunks), 0))
    for kind, blocks, body in chunks:
        out.write(struct.pack("<2H2I", kind, 0, blocks, 12 + len(body)) + body)
PY
# mangle NAME OFFSET LE32_VALUE | truncate NAME SIZE: a broken copy $work/bad-NAME.simg
mangle() {
  cp "$work/small.simg" "$work/bad-$1.simg"
  python3 -c 'import struct, sys
with open(sys.argv[1], "r+b") as f: f.seek(int(sys.argv[2])); f.write(struct.pack(sys.argv[4], int(sys.argv[3], 0)))' \
    "$work/bad-$1.simg" "$2" "$3" "${4:-<I}"
}
cp "$work/small.simg" "$work/bad-truncated.simg" && truncate -s 10000 "$work/bad-truncated.simg"
mangle counts 16 12
mangle type 8248 0xCAC5 "<H"
mangle past 16 9
# The magic with a header no reader takes: the device would read it as sparse too, so it is
# refused, never sent as raw data (a 1 MiB+ file of them, so that it would be split).
mangle major 4 2 "<H"
mangle blocksize 12 4094
cp "$work/small.simg" "$work/bad-header.simg" && truncate -s 20 "$work/bad-header.simg"
for bad in major blocksize; do truncate -s $((MIB + 4096)) "$work/bad-$bad.simg"; done
head -c $((9 * MIB)) "$work/files.simg" >"$work/bad-large.simg"
device bad 1M
while IFS='|' read -r bad how fault; do
  path=$work/bad-$bad.simg
  flash_by "$how" "$path" bad
  text="sparse image $path is $fault"
  if [[ $how == cmd ]]; then
    expect_eq "malformed, $bad: status" 0 "$status"
    expect_eq "malformed, $bad: message" "execute cmd error: Fastboot Exception $text" "$(cat "$work/err")"
  else
    expect_eq "malformed, $bad: job status" 1 "$status"
    grep -qF "$text" "$work/out" || fail "malformed, $bad: the job does not say [$text]"
  fi
  expect_eq "malformed, $bad: commands" "" "$(commands)"
  expect_eq "malformed, $bad: partition untouched" "" \
    "$(python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY)
try: print(os.lseek(fd, 0, os.SEEK_DATA))
except OSError: pass' "$state/partitions/boot.img")"
done <<'CASES'
truncated|cmd|truncated: chunk 4 of 4 (at byte 8260) ends at byte 12368, past the end of the file (10000 bytes)
counts|cmd|malformed: its 4 chunks stand for 10 blocks, the header declares 12
type|cmd|malformed: chunk 3 of 4 (at byte 8248) has the unknown type 0xcac5
past|cmd|malformed: chunk 4 of 4 (at byte 8260) reaches block 10, past the 9 blocks the header declares
type|gzip|malformed: chunk 3 of 4 (at byte 8248) has the unknown type 0xcac5
large|sparse|truncated: chunk 
major|sparse|malformed: major version 2, only 1 is known
blocksize|gzip|malformed: its block size is 4094, not a positive multiple of 4
header|gzip|truncated: it ends after 20 bytes, inside its 28-byte header
header|cmd|truncated: it ends after 20 bytes, inside its 28-byte header
CASES

finish
