#!/usr/bin/env bash
# The worked example of the package authors' guide (docs/recipe.md, examples/recipe-guide):
# the guide shows the package's recipe as it is; --dump and --simulate with -part give what
# the guide says; and a real job on an emulated device, whose storage size has no table of
# its own, falls back to partition_64M.json and leaves every partition holding its image.
source "$(dirname "$0")/lab.sh"
pkg=$ORVEK_SOURCE_DIR/examples/recipe-guide
guide=$ORVEK_SOURCE_DIR/docs/recipe.md

# --- the guide quotes the package's recipe verbatim
quoted=$(awk '/^<!-- examples\/recipe-guide\/fastboot.yaml -->$/ {on = 1; next}
              on && /^```yaml$/ {inside = 1; next}
              inside && /^```$/ {exit}
              inside {print}' "$guide")
expect_eq "guide: the recipe it quotes" "$(cat "$pkg/fastboot.yaml")" "$quoted"

# --- --dump: the flashable files of dts.json, no line break after the JSON
status=0
"$flasher" --dump -path "$pkg" >"$work/out" 2>"$work/err" || status=$?
expect_eq "dump: status" 0 "$status"
expect_eq "dump: document" '{"data": [{"name": "boot", "partition": "boot", "filename": "images/boot.img"}, {"name": "system", "partition": "system", "filename": "images/system.img"}, {"name": "misc", "partition": "misc", "filename": "images/misc.img"}]}' "$(cat "$work/out")"

# --- --simulate with -part: the steps as the job will run them, the table's "format" step
# first; a simulated job that completes exits 1 after the over line
status=0
"$flasher" --simulate -path "$pkg" -port 1-2 -id guide -part partition_64M.json >"$work/out" 2>"$work/err" || status=$?
expect_eq "simulate: status" 1 "$status"
expect_eq "simulate: stderr" "" "$(cat "$work/err")"
expect_eq "simulate: steps" "GetVarAction args='product' fail='orvek-v1' retry=1
GetVarAction args='storage-size' set_var='storage' retry=1
OemAction args='unlock-example' set='unlocked' fail='locked' skip_fail=True retry=2
StageAction file='images/logo.bin' skip_when='not temp.unlocked' retry=1
FLashAction partition='misc' file='images/misc.img' gzip_level=1 skip_when=\"'NULL' in temp.storage\" retry=1
FLashAction partition='partition' file='partition_64M.json' gzip_level=None retry=2
FLashAction partition='boot' file='images/boot.img' gzip_level=1 retry=2
FLashAction partition='system' file='images/system.img' gzip_level=None retry=2
ContinueAction retry=1" "$(python3 - "$work/out" <<'PY'
import re, sys
# One line per listed step: its class and the fields the guide talks about, when set.
keys = ["args", "partition", "file", "gzip_level", "set", "set_var", "success", "fail",
        "skip_fail", "skip_when", "retry"]
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r"^(\w+Action)\((.*)\)$", line.rstrip("\n"))
    if not m:
        continue
    fields = dict(re.findall(r"(\w+)=('(?:[^']|\\')*'|\"[^\"]*\"|[^,]*)(?:, |$)", m.group(2)))
    shown = [f"{k}={fields[k]}" for k in keys if k in fields and fields[k] not in ("None", "False")
             or k in ("gzip_level", "retry") and k in fields]
    print(m.group(1), " ".join(shown))
PY
)"
tail -n 1 "$work/out" | grep -qx -- '<-------------flash over ---------------->' || fail "simulate: no over line"

# --- a real job: storage "100M" has no partition_100M.json, so the size fallback picks the
# 64M table; the oem unlock works, so the logo is staged
scenario phone '{"devices": [{"name": "phone", "port": "1-2", "serial": "GUIDE01",
  "vars": {"storage-size": "100M"}, "keep_downloads": true,
  "oem": {"unlock-example": {"info": ["unlocking"], "okay": ""}},
  "partitions": {"partition": "1M", "boot": "1M", "system": "1M", "misc": "1M"}}]}'
on_bus phone "$flasher" -path "$pkg" -port 1-2 -id guide
expect_eq "job: status" 0 "$status"
grep -qx 'Start matching partition table: partition_64M.json' "$work/out" || fail "job: no fallback line"
grep -qx 'Partition table matching successful: partition_64M.json' "$work/out" ||
  fail "job: the fallback did not pick partition_64M.json: $(grep -i partition "$work/out" | head -n 5)"
grep -qx -- '---》Successful flashing!' "$work/out" || fail "job: not flashed: $(tail -n 5 "$work/out")"
for entry in partition:partition_64M.json boot:images/boot.img system:images/system.img misc:images/misc.img; do
  part=${entry%%:*} image=$pkg/${entry#*:}
  size=$(stat -c %s "$image")
  cmp -s -n "$size" "$image" "$work/phone-state/phone/partitions/$part.img" ||
    fail "job: partition $part does not hold ${entry#*:}"
  cmp -s <(tail -c +$((size + 1)) "$work/phone-state/phone/partitions/$part.img") \
         <(head -c $((1048576 - size)) /dev/zero) || fail "job: partition $part holds more than ${entry#*:}"
done
staged=0
for download in "$work/phone-state/phone/downloads/"*; do
  cmp -s "$download" "$pkg/images/logo.bin" && staged=$((staged + 1))
done
expect_eq "job: the logo was staged once" 1 "$staged"

finish
