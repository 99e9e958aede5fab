#!/usr/bin/env bash
# The device's sparse unpacking agrees with simg2img (for img2simg images and for the
# pieces simg2simg cuts from them) and its gzip unpacking agrees with zcat.
source "$(dirname "$0")/testlib.sh"

cat > "$WORK/bus.json" <<'JSON'
{"devices": [
  {"name": "flashy", "port": "1-3", "serial": "F1", "max_download_size": "4M",
   "partitions": {"system": "8M", "pieces": "8M", "p0": "8M", "p1": "8M", "p2": "8M", "p3": "8M",
                  "chunks": "8M", "whole": "8M", "small": "1M"}}
]}
JSON

make_image() {
  local image=$1
  head -c 3000000 /dev/urandom > "$image"
  head -c 1048576 /dev/zero >> "$image"
  head -c 524288 /dev/zero | tr '\0' '\253' >> "$image"
  head -c 100001 /dev/urandom >> "$image"
}

# same_prefix WHAT EXPECTED_FILE PARTITION: the partition starts with the expected bytes
# and holds only zeros after them.
same_prefix() {
  local size
  size=$(stat -c %s "$2")
  cmp -n "$size" "$2" "$3" || fail "$1: bytes differ"
  [[ -z $(tail -c +$((size + 1)) "$3" | tr -d '\0' | head -c 1) ]] || fail "$1: bytes written past the image"
}

body() {
  local dir=$WORK partitions=$VUSB_STATE/flashy/partitions
  make_image "$dir/image.raw"
  img2simg "$dir/image.raw" "$dir/image.simg" 4096
  simg2img "$dir/image.simg" "$dir/expected.raw"
  simg2simg "$dir/image.simg" "$dir/piece.simg" 1000000
  python3 "$VUSB_SOURCE_DIR/tests/make_ig_gzip.py" "$dir/image.raw" "$dir/chunk.gz" 1048576
  cat "$dir"/chunk.gz.* > "$dir/whole.gz"
  zcat "$dir/whole.gz" > "$dir/zcat.raw"

  local steps=(open 1-3 claim download "$dir/image.simg" out flash:system in 64 5000)
  local pieces=("$dir"/piece.simg.*)
  (( ${#pieces[@]} == 4 )) || fail "simg2simg made ${#pieces[@]} pieces instead of 4"
  for k in 0 1 2 3; do
    steps+=(download "$dir/piece.simg.$k" out "flash:p$k" in 64 5000
            out "flash:pieces" in 64 5000)
  done
  for chunk in "$dir"/chunk.gz.*; do
    steps+=(download "$chunk" out flash:chunks in 64 5000)
  done
  steps+=(download "$dir/whole.gz" out flash:whole in 64 5000)
  head -c 1048577 "$dir/image.raw" > "$dir/toolong.raw"
  steps+=(download "$dir/toolong.raw" out flash:small in 64 5000)
  "$VUSB_PEER" "${steps[@]}" > "$dir/peer.out"
  expect_eq "every answer but the last is OKAY" \
    "in OK 33 'FAILimage too large for partition'" "$(grep -v "OKAY\|DATA\|^open OK\|^claim OK\|^out OK" "$dir/peer.out")"

  same_prefix "img2simg image" "$dir/expected.raw" "$partitions/system.img"
  same_prefix "all simg2simg pieces" "$dir/expected.raw" "$partitions/pieces.img"
  for k in 0 1 2 3; do
    simg2img "$dir/piece.simg.$k" "$dir/piece$k.raw"
    same_prefix "simg2simg piece $k" "$dir/piece$k.raw" "$partitions/p$k.img"
  done
  same_prefix "gzip chunks one after another" "$dir/zcat.raw" "$partitions/chunks.img"
  same_prefix "multi-member gzip in one download" "$dir/zcat.raw" "$partitions/whole.img"
  cmp -s "$dir/zcat.raw" "$dir/image.raw" || fail "zcat does not give the image back"
  same_prefix "refused image leaves the partition alone" /dev/null "$partitions/small.img"
  expect_eq "digest on request" "$(sha256sum < "$partitions/system.img" | cut -d' ' -f1)" \
    "$(ctl digest flashy system)"
  expect_eq "flash log" "flash:chunks	OKAY gzip 1048576 bytes at 0
flash:chunks	OKAY gzip 1048576 bytes at 1048576
flash:chunks	OKAY gzip 1048576 bytes at 2097152
flash:chunks	OKAY gzip 1048576 bytes at 3145728
flash:chunks	OKAY gzip 478561 bytes at 4194304" "$(commands_of flashy | grep '^flash:chunks')"
  finish
}

run_on_bus "$WORK/bus.json"
