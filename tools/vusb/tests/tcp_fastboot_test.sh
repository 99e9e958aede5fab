#!/usr/bin/env bash
# The platform's fastboot tool, an independent host, flashes over TCP; it cuts the image
# into sparse pieces itself and the partition ends up holding the image.
source "$(dirname "$0")/testlib.sh"
command -v fastboot > /dev/null || { echo "fastboot tool missing (Debian package fastboot)" >&2; exit 1; }

cat > "$WORK/bus.json" <<'JSON'
{"devices": [{"name": "net", "port": "1-5", "serial": "NET1", "max_download_size": "1M",
              "vars": {"storage": "64G"}, "tcp_port": 0, "partitions": {"boot": "8M", "system": "8M"}}]}
JSON

# The tool's own splitter mishandles images whose size is not a whole number of blocks, so
# the raw image here is block-aligned.
make_image() {
  head -c 2097152 /dev/urandom > "$1"
  head -c 1048576 /dev/zero >> "$1"
  head -c 1056768 /dev/urandom >> "$1"
}

body() {
  local port fb image=$WORK/boot.img
  port=$(cat "$VUSB_STATE/net/tcp_port")
  fb=(env -u LD_LIBRARY_PATH timeout 60 fastboot -s "tcp:127.0.0.1:$port")
  make_image "$image"
  img2simg "$image" "$WORK/system.simg" 4096

  expect_eq "getvar over TCP" "storage: 64G" "$("${fb[@]}" getvar storage 2>&1 | grep storage)"
  "${fb[@]}" flash boot "$image" > "$WORK/boot.out" 2>&1 || { cat "$WORK/boot.out" >&2; fail "flash boot"; }
  "${fb[@]}" flash system "$WORK/system.simg" > "$WORK/system.out" 2>&1 || { cat "$WORK/system.out" >&2; fail "flash system"; }

  cmp -n "$(stat -c %s "$image")" "$image" "$VUSB_STATE/net/partitions/boot.img" || fail "boot differs from the image"
  simg2img "$WORK/system.simg" "$WORK/system.raw"
  cmp -n "$(stat -c %s "$WORK/system.raw")" "$WORK/system.raw" "$VUSB_STATE/net/partitions/system.img" ||
    fail "system differs from simg2img's output"
  local pieces
  pieces=$(commands_of net | grep -c '^flash:boot	OKAY sparse')
  (( pieces >= 4 )) || fail "the tool sent $pieces sparse pieces for a 4 MiB image into a 1 MiB buffer"
  finish
}

run_on_bus "$WORK/bus.json"
