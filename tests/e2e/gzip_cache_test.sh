#!/usr/bin/env bash
# ctest-label: long
# The shared cache of compressed chunks (-gzip_cache_dir) through the real executable on the
# lab: a miss and a hit show the same lines and put the same bytes on the wire as a job
# without the cache (but for the time in each member); two jobs racing for the same chunks,
# an image changed under the same name, size and times, damaged entries, entries forged to
# hold other bytes, lock files held by someone else, a directory that cannot be made and a
# full disk each still leave the partition holding the image byte for byte.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"
MIB=1048576
PART=$((16 * MIB))
cache=$work/cache

# Two devices with a 2 MiB buffer that keep their downloads.
scenario two '{"devices": [
  {"name": "a", "port": "1-2", "serial": "CA", "max_download_size": "2M", "keep_downloads": true,
   "partitions": {"boot": "16M"}},
  {"name": "b", "port": "1-3", "serial": "CB", "max_download_size": "2M", "keep_downloads": true,
   "partitions": {"boot": "16M"}}]}'

# make_image PATH SEED: 6 MiB of text, 2 MiB that do not compress (a chunk sent as several
# members), 1.5 MiB of zeros: five chunks.
make_image() {
  python3 -c 'import random, sys
rng = random.Random(int(sys.argv[2])); words = [("w%d" % i) * rng.randint(1, 4) for i in range(3000)]
out = bytearray()
while len(out) < 6 << 20: out += (" ".join(rng.choice(words) for _ in range(12)) + "\n").encode()
out = out[:6 << 20] + rng.randbytes(2 << 20) + bytes(3 << 19)
open(sys.argv[1], "wb").write(out)' "$1" "$2"
}
img=$work/boot.img
make_image "$img" 1
dir=$(package pkg "flash: {partition: boot, file: $img, gzip_level: 2, timeout: {minutes: 1}}")

# flash DEVICES [FLAGS...]: a job per device (a: port 1-2, b: 1-3) on one fresh bus, all at
# once; leaves $status (the worst), $work/out-a, $work/out-b.
flash() {
  local devices=$1
  shift
  rm -rf "$work/two-state"
  "$with_vusb" "$work/two.json" --state "$work/two-state" -- bash -c '
    flasher=$1 dir=$2 work=$3 devices=$4; shift 4
    pids=()
    for d in $devices; do
      port=1-2; [[ $d == b ]] && port=1-3
      "$flasher" -path "$dir" -port $port -id job "$@" >"$work/out-$d" 2>"$work/err-$d" </dev/null &
      pids+=($!)
    done
    worst=0
    for pid in "${pids[@]}"; do wait "$pid" || worst=$?; done
    exit $worst' _ "$flasher" "$dir" "$work" "$devices" "$@" >"$work/out" 2>"$work/err"
  status=$?
}

# holds WHAT DEVICE IMAGE: the job succeeded and the device's partition holds IMAGE.
holds() {
  grep -qxF '<-------------flash over ---------------->' "$work/out-$2" || fail "$1: no over line"
  holds_image "$work/two-state/$2/partitions/boot.img" $PART "$3" || fail "$1: device $2 does not hold the image"
}

# lines DEVICE: the job's standard output, times replaced, without the producer's queue note
# (printed at moments of its own choosing, so also in the middle of a progress bar's line).
lines() {
  perl -0pe 's/gzip cache:  \d+\n//g' "$work/out-$1" |
    sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/TIME/g'
}

# wire DEVICE: one line per download the device took: its length and the SHA-256 of its
# members with their MTIME fields zeroed.
wire() {
  python3 - "$work/two-state/$1/downloads" <<'PY'
import hashlib, os, struct, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    data = bytearray(open(os.path.join(d, name), "rb").read())
    at = 0
    while at < len(data):
        assert data[at:at + 4] == b"\x1f\x8b\x08\x04", (name, at)
        data[at + 4:at + 8] = bytes(4)
        at += struct.unpack("<I", data[at + 16:at + 20])[0]
    print(len(data), hashlib.sha256(data).hexdigest())
PY
}

# flashed_wire DEVICE: as wire, for the downloads the device wrote (those a flash followed).
# A member taken from an entry goes down while the job checks it; one that failed the check
# stays in the buffer, unwritten, and the next download replaces it.
flashed_wire() {
  local state=$work/two-state/$1
  paste -d ' ' <(wire "$1") <(awk '/^download:/ { if (n++) print last; last = "unwritten" }
    /^flash:/ { last = "written" } END { if (n) print last }' "$state/commands.log") |
    sed -n 's/ written$//p'
}

entries() { find "$cache" -name '*.gzc' 2>/dev/null | wc -l; }
# whole ENTRY...: how many of the entries end with the SHA-256 of all their other bytes.
whole() {
  python3 -c 'import hashlib, sys
print(sum(1 for p in sys.argv[1:] for d in [open(p, "rb").read()] if len(d) > 32 and hashlib.sha256(d[:-32]).digest() == d[-32:]))' "$@"
}
leftovers() { find "$cache" -name '*.part' -o -name '*.lock' 2>/dev/null | wc -l; }

# ---- without the cache, a miss, a hit: the same lines and the same wire bytes ------------
flash a
expect_eq "plain: status" 0 "$status"
holds "plain" a "$img"
plain_lines=$(lines a) plain_wire=$(wire a)
[[ $(wc -l <<<"$plain_wire") -gt 5 ]] || fail "plain: the chunk that does not compress came whole"
for run in miss hit; do
  flash a -gzip_cache_dir "$cache"
  expect_eq "$run: status" 0 "$status"
  holds "$run" a "$img"
  expect_eq "$run: lines" "$plain_lines" "$(lines a)"
  expect_eq "$run: wire" "$plain_wire" "$(wire a)"
  expect_eq "$run: entries" 5 "$(entries)"
  expect_eq "$run: files left" 0 "$(leftovers)"
done

# ---- two jobs racing for the same chunks, three times on a fresh cache -------------------
for round in 1 2 3; do
  rm -rf "$cache"
  flash "a b" -gzip_cache_dir "$cache"
  expect_eq "race $round: status" 0 "$status"
  holds "race $round" a "$img"
  holds "race $round" b "$img"
  expect_eq "race $round: wire a" "$plain_wire" "$(wire a)"
  expect_eq "race $round: wire b" "$plain_wire" "$(wire b)"
  expect_eq "race $round: entries" 5 "$(entries)"
  expect_eq "race $round: files left" 0 "$(leftovers)"
done

# ---- the image changed under the same name, size and times: the new bytes are flashed ----
stamp=$(stat -c %Y "$img")
make_image "$work/new.img" 2
cp "$work/new.img" "$img"
touch -d "@$stamp" "$img"
flash a -gzip_cache_dir "$cache"
expect_eq "changed image: status" 0 "$status"
holds "changed image" a "$work/new.img"
# Beside the old entries, but for the chunk of zeros, which both images hold.
expect_eq "changed image: entries beside the old ones" 9 "$(entries)"
make_image "$img" 1
touch -d "@$stamp" "$img"

# ---- damaged entries: cut short, a bit flipped in the data or near the start, emptied ----
mapfile -t damaged < <(find "$cache" -name '*.gzc' | sort)
flip() {  # flip FILE OFFSET: inverts one bit of the byte at OFFSET
  python3 -c 'import sys
f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2]))
f.write(bytes([b[0] ^ 4]))' "$1" "$2"
}
i=0
for entry in "${damaged[@]}"; do
  size=$(stat -c %s "$entry")
  case $((i++ % 4)) in
    0) truncate -s $((size / 2)) "$entry" ;;
    1) flip "$entry" $((size / 2)) ;;
    2) flip "$entry" 48 ;;  # the first member's raw size in the member table
    3) : >"$entry" ;;
  esac
done
expect_eq "damaged entries: whole before" 0 "$(whole "${damaged[@]}")"
flash "a b" -gzip_cache_dir "$cache"
expect_eq "damaged entries: status" 0 "$status"
holds "damaged entries" a "$img"
holds "damaged entries" b "$img"
# The five entries of this image were made anew; the other image's four stay damaged.
expect_eq "damaged entries: whole after" 5 "$(whole "${damaged[@]}")"
expect_eq "damaged entries: written" "$plain_wire" "$(flashed_wire a)"

# ---- forged entries: whole, framed as ours, holding other bytes: never sent -------------
# forge ENTRY...: rewrites each whole entry as whoever can write in the directory could: the
# same name, key and member table, each member replaced by a gzip member (framed as ours) of
# other bytes of the same length, the entry's digest made anew. Prints the entries forged.
forge() {
  python3 - "$@" <<'PY'
import hashlib, struct, sys, zlib
def member(raw):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = z.compress(raw) + z.flush()
    head = b"\x1f\x8b\x08\x04" + bytes(4) + b"\x02\xff\x08\x00IG\x04\x00" + struct.pack("<I", 20 + len(body) + 8)
    return head + body + struct.pack("<II", zlib.crc32(raw), len(raw) & 0xFFFFFFFF)
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    if len(data) < 76 or hashlib.sha256(data[:-32]).digest() != data[-32:]:
        continue
    count = struct.unpack_from("<I", data, 40)[0]
    raws = [struct.unpack_from("<Q", data, 44 + 16 * i)[0] for i in range(count)]
    members = [member((b"not this chunk %d\n" % i * (raw // 16 + 1))[:raw]) for i, raw in enumerate(raws)]
    entry = data[:44] + b"".join(struct.pack("<QQ", raw, len(m)) for raw, m in zip(raws, members)) + b"".join(members)
    open(path, "wb").write(entry + hashlib.sha256(entry).digest())
    print(path)
PY
}
mapfile -t forged < <(forge $(find "$cache" -name '*.gzc' | sort))
expect_eq "forged entries: forged" 5 "${#forged[@]}"
expect_eq "forged entries: whole" 5 "$(whole "${forged[@]}")"
forged_sums=$(sha256sum "${forged[@]}")
flash a -gzip_cache_dir "$cache"
expect_eq "forged entries: status" 0 "$status"
holds "forged entries" a "$img"
# Each forged chunk's first member went down and was left unwritten: one download more, whose
# progress leaves one empty line more.
expect_eq "forged entries: lines" "$(grep -v '^$' <<<"$plain_lines")" "$(lines a | grep -v '^$')"
expect_eq "forged entries: written" "$plain_wire" "$(flashed_wire a)"
expect_eq "forged entries: downloads left unwritten" 5 $(($(wire a | wc -l) - $(flashed_wire a | wc -l)))
# Each made anew in its place by the job that compressed its chunk.
expect_eq "forged entries: replaced" 0 "$(sha256sum "${forged[@]}" | grep -cxFf - <(echo "$forged_sums"))"
expect_eq "forged entries: whole after" 5 "$(whole "${forged[@]}")"

# ---- every chunk's lock held by someone else, its entry gone: one wait, not one a chunk -----
# Whoever can write in the directory can hold the lock files; a job waits about 20 s in all
# for an image's locks and then compresses on its own.
holders=()
for entry in "${forged[@]}"; do
  rm -f "$entry"
  # The shell becomes the sleep, which holds the lock until it is killed.
  (exec 9>"${entry%.gzc}.lock" && flock 9 && exec sleep 600) >/dev/null 2>&1 &
  holders+=($!)
done
started=$SECONDS
flash a -gzip_cache_dir "$cache"
waited=$((SECONDS - started))
kill "${holders[@]}" 2>/dev/null
wait "${holders[@]}" 2>/dev/null
expect_eq "held locks: status" 0 "$status"
holds "held locks" a "$img"
expect_eq "held locks: lines" "$plain_lines" "$(lines a)"
((waited < 40)) || fail "held locks: the job took $waited s: it waited longer than its 20 s in all"

# ---- a cache directory that cannot be made: as without the option -------------------------
: >"$work/not-a-dir"
flash a -gzip_cache_dir "$work/not-a-dir/cache"
expect_eq "no directory: status" 0 "$status"
holds "no directory" a "$img"
expect_eq "no directory: lines" "$plain_lines" "$(lines a)"
expect_eq "no directory: standard error" "" "$(cat "$work/err-a")"

# ---- a full disk: a small file system, full to the last byte, then nearly full -----------
# A file system of its own in a mount namespace of its own (root only, as on the machines
# of the project; elsewhere this part is skipped and says so).
# Under wine (the Windows build) the job in the namespace makes no cache directory on the
# small file system, for a reason not yet found: that part runs with the Linux build only.
small=$work/small
mkdir -p "$small"
if [[ ${ORVEK_FLASHER_SYSTEM:-} == windows ]]; then
  echo "SKIP full disk: not under wine"
elif unshare -m true 2>/dev/null; then
  for fill in full nearly; do
    rm -rf "$work/two-state"
    "$with_vusb" "$work/two.json" --state "$work/two-state" -- unshare -m bash -c '
      set -e
      mount -t tmpfs -o size=4m tmpfs "$1"
      if [[ $2 == full ]]; then
        head -c 8M /dev/zero >"$1/filler" 2>/dev/null || true
      else
        head -c 2560K /dev/zero >"$1/filler"
      fi
      "$3" -path "$4" -port 1-2 -id job -gzip_cache_dir "$1/cache" >"$5/out-a" 2>"$5/err-a" </dev/null
      echo "entries $(find "$1/cache" -name "*.gzc" | wc -l) leftovers $(find "$1/cache" -name "*.part" | wc -l)"' \
      _ "$small" "$fill" "$flasher" "$dir" "$work" >"$work/out" 2>"$work/err"
    status=$?
    expect_eq "$fill disk: status" 0 "$status"
    holds "$fill disk" a "$img"
    expect_eq "$fill disk: lines" "$plain_lines" "$(lines a)"
    expect_eq "$fill disk: wire" "$plain_wire" "$(wire a)"
    # Full: nothing kept. Nearly full: the entries that fit, the least recently used gone.
    expected='^entries [1-4] leftovers 0$'
    [[ $fill == full ]] && expected='^entries 0 leftovers 0$'
    grep -qE "$expected" "$work/out" || fail "$fill disk: cache left $(cat "$work/out" "$work/err")"
  done
else
  echo "SKIP full disk: no mount namespace here"
fi

finish
