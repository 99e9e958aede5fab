#!/usr/bin/env bash
# "--dump" through the real executable: the flashable files of a package as one JSON text,
# with no line break after it, and status 0 whatever happens.
set -euo pipefail
: "${ORVEK_FLASHER:?}" "${ORVEK_SOURCE_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expect_dump() {  # expected output, then the arguments
  local expected=$1 status=0
  shift
  "$ORVEK_FLASHER" "$@" > "$work/out" || status=$?
  [ "$status" = 0 ] || fail "exit status $status for $*"
  printf '%s' "$expected" > "$work/expected"
  cmp -s "$work/expected" "$work/out" || { diff -u "$work/expected" "$work/out"; fail "dump of $*"; }
}

sample=$ORVEK_SOURCE_DIR/examples/sample
json='{"data": [{"name": "boot", "partition": "boot", "filename": "images/boot.img"}, {"name": "system", "partition": "system", "filename": "images/system.img"}]}'
expect_dump "$json" --dump -path "$sample"
expect_dump "模拟刷机模式
$json" --simulate --dump -path "$sample"

pkg=$work/pkg
mkdir -p "$pkg"
cat > "$pkg/fastboot.yaml" <<'YAML'
version: 1.0
support: []
actions:
  - multi_flash: {relate_partition: [], timeout: {seconds: 1}, relate_dts: parts.json}
YAML
printf '{"系统": {"partition": "sys", "filename": "s.img", "extra": [1, true, null]}, "B": {"partition": "p2", "filename": ""}, "😀": {"partition": "e", "filename": "e.img"}, "C": "text"}' > "$pkg/parts.json"
expect_dump '{"data": [{"name": "\u7cfb\u7edf", "partition": "sys", "filename": "s.img", "extra": [1, true, null]}, {"name": "\ud83d\ude00", "partition": "e", "filename": "e.img"}]}' --dump -path "$pkg"

printf '[1, 2]' > "$pkg/parts.json"
expect_dump "error" --dump -path "$pkg"
rm "$pkg/parts.json"
expect_dump "error" --dump -path "$pkg"
printf 'version: 1.0\nsupport: []\nactions: []\n' > "$pkg/fastboot.yaml"
expect_dump "None" --dump -path "$pkg"
expect_dump "
【Code】 20001
【Reason】The flashing path does not exist
【Detail】$work/missing not exist
error" --dump -path "$work/missing"
echo PASS
