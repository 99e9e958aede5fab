#!/usr/bin/env bash
# What a port to Windows gets wrong without a word, through the Windows build under wine on
# the lab: an image holding CR LF and Ctrl-Z bytes reaches the partition byte for byte (not
# read in text mode); standard output holds no CR (console lines as on Linux); a recipe naming
# images by "Z:\..." and "\..." paths flashes them (not joined under the flash directory);
# the usage names the program without ".exe"; the Windows driver model gives its hints
# (WinUSB not bound: NOT_SUPPORTED; held by another program: ACCESS); a directory given as an
# image is "[Errno 21] Is a directory", not 13 as Windows words it; two jobs at once share
# the chunk cache, given as a Windows path; a package directory and images named with
# characters outside ASCII (checked, read and flashed under their UTF-8 names, the directory
# given on the command line as UTF-16) flash byte for byte, and a missing one is named.
# Run with ORVEK_FLASHER = tests/e2e/win64/orvek-flasher.
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/lab.sh"
source "$ORVEK_SOURCE_DIR/tests/e2e/flashjob.sh"
MIB=1048576
PART=$((16 * MIB))
console=(-address 127.0.0.1:1)  # nothing listens there: console lines

# win PATH: the path as the Windows program names it (wine's drive Z: is the root).
win() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
phone() { printf '{"devices": [{"name": "phone", "port": "1-2", "serial": "S1", "max_download_size": "4M",
  "partitions": {"boot": "16M"}%s}]}' "$1"; }

# --- an image of CR LF, lone LF and Ctrl-Z bytes, flashed whole
img=$work/crlf.img
python3 -c 'import sys; open(sys.argv[1], "wb").write((b"a\r\nb\n\x1a\x1a\r\r\n\x00\xff" * 50000)[:3 * 1048576])' "$img"
scenario phone "$(phone '')"
dir=$(package crlf "flash: {partition: boot, file: crlf.img, timeout: {minutes: 1}}")
cp "$img" "$dir/"
job "$dir" phone "${console[@]}"
expect_eq "CR LF image: status" 0 "$status"
expect_partition "CR LF image" "$img" $PART
expect_eq "CR LF image: result" '$$result$$success$$' "$(grep '^\$\$result' "$work/out")"
expect_eq "console output: CR bytes" 0 "$(tr -cd '\r' <"$work/out" | wc -c)"
expect_eq "console output: over line" "<-------------flash over ---------------->" "$(tail -n 1 "$work/out")"

# --- images named by a drive path and by a path rooted on the current drive (wine's Z:)
other=$work/other.img
head -c $((5 * MIB + 3 * 4096)) /dev/urandom >"$other"  # sparse pieces: whole blocks
rooted=$work/rooted.img
head -c $((2 * MIB)) /dev/urandom >"$rooted"
dir=$(package paths "flash: {partition: boot, file: '$(win "$other")', timeout: {minutes: 1}}")
job "$(win "$dir")" phone "${console[@]}"
expect_eq "drive path: status" 0 "$status"
expect_partition "drive path" "$other" $PART
dir=$(package rooted "flash: {partition: boot, file: '${rooted//\//\\}', timeout: {minutes: 1}}")
job "$dir" phone "${console[@]}"
expect_eq "rooted path: status" 0 "$status"
expect_partition "rooted path" "$rooted" $PART

# --- a drive letter without a backslash ("Z:b.img") is relative to drive Z:'s current
# directory, not to the package: the recipe is refused, naming the step and the path, and
# nothing is flashed, whatever b.img the current directory holds. So is a "\\?\" path.
mkdir -p "$work/elsewhere"
head -c $((1 * MIB)) /dev/urandom >"$work/elsewhere/b.img"
for file in 'Z:b.img' '\\?\'"$(win "$work/elsewhere/b.img")"; do
  dir=$(package driverel "flash: {partition: boot, file: '$file', timeout: {minutes: 1}}")
  cp "$work/elsewhere/b.img" "$dir/b.img"
  pushd "$work/elsewhere" >/dev/null || fail "no folder"
  job "$dir" phone "${console[@]}"
  popd >/dev/null || fail "no folder"
  expect_eq "recipe file $file: status" 1 "$status"
  grep -qF "flash step: key 'file' names '$file': " "$work/out" ||
    fail "recipe file $file: $(grep -aF 'Detail' "$work/out")"
  expect_eq "recipe file $file: device commands" "" "$(commands | grep -v '^getvar' || true)"
done
# -path as a "\\?\" path: refused on the command line (its names cannot be joined with "/").
on_bus phone "$flasher" -path '\\?\'"$(win "$work/rooted")" -port 1-2 -id job "${console[@]}"
expect_eq "-path \\\\?\\: status" 2 "$status"
grep -qF "argument -path: '\\\\?\\$(win "$work/rooted")': \\\\?\\ and \\\\.\\ paths are not taken" "$work/err" ||
  fail "-path \\\\?\\: $(tail -n 2 "$work/err")"

# --- names outside ASCII: the package directory given on the command line (wmain's UTF-16),
# an image in a subdirectory named by the recipe, and the recipe check's file search.
uni=$work/包-ü
mkdir -p "$uni/固件"
boot_e=$uni/固件/boot-é.img
head -c $((3 * MIB + 4096)) /dev/urandom >"$boot_e"
printf 'version: 1.0\nsupport: [lab]\nactions:\n  - flash: {partition: boot, file: 固件/boot-é.img, timeout: {minutes: 1}}\n' \
  >"$uni/fastboot.yaml"
for form in unix windows; do
  path=$uni
  [[ $form == windows ]] && path=$(win "$uni")
  job "$path" phone "${console[@]}"
  expect_eq "non-ASCII names ($form path): status" 0 "$status"
  expect_partition "non-ASCII names ($form path)" "$boot_e" $PART
done
# The sparse path (raw pieces) and the gzip path read the image by its name as well.
printf 'version: 1.0\nsupport: [lab]\nactions:\n  - flash: {partition: boot, file: 固件/boot-é.img, gzip_level: 2, timeout: {minutes: 1}}\n' \
  >"$uni/fastboot.yaml"
job "$uni" phone "${console[@]}" -gzip_cache_dir "$(win "$work/缓存")"
expect_eq "non-ASCII names, gzip and cache: status" 0 "$status"
expect_partition "non-ASCII names, gzip and cache" "$boot_e" $PART
[[ $(find "$work/缓存" -name '*.gzc' | wc -l) -gt 0 ]] || fail "non-ASCII cache directory: no entry made in it"
# A missing image is named as the recipe names it, in UTF-8.
printf 'version: 1.0\nsupport: [lab]\nactions:\n  - flash: {partition: boot, file: 固件/无-é.img, timeout: {minutes: 1}}\n' \
  >"$uni/fastboot.yaml"
job "$uni" phone "${console[@]}"
expect_eq "non-ASCII missing image: status" 1 "$status"
grep -qF "固件/无-é.img" "$work/out" || fail "non-ASCII missing image: not named: $(grep -F 'Detail' "$work/out")"
# The package check finds and reads the image by its name.
printf 'version: 1.0\nsupport: [lab]\nactions:\n  - flash: {partition: boot, file: 固件/boot-é.img, timeout: {minutes: 1}}\n' \
  >"$uni/fastboot.yaml"
"$flasher" -path "$uni" --check >"$work/check" 2>&1
expect_eq "non-ASCII package check: status" 0 "$?"

# --- a directory given as an image is named as one (Windows refuses to open it: EACCES)
dir=$(package folder "flash: {partition: boot, file: sub, timeout: {minutes: 1}}")
mkdir -p "$dir/sub"
job "$dir" phone "${console[@]}"
expect_eq "directory as image: status" 1 "$status"
grep -qF "【Detail】Fastboot Exception [Errno 21] Is a directory: '$dir/sub'" "$work/out" ||
  fail "directory as image: $(grep -F 'Detail' "$work/out")"

# --- the usage line names the program as a person types it
"$flasher" --help >"$work/help" 2>&1
expect_eq "usage: program name" "usage: orvek-flasher [" "$(head -n 1 "$work/help" | cut -c1-22)"

# --- the Windows driver model: nothing bound, or WinUSB held by another program
dir=$(package driver "getvar: {args: product, timeout: {seconds: 10}}")
for row in "none|LIBUSB_ERROR_NOT_SUPPORTED): WinUSB is not bound" "held|$access_line"; do
  IFS='|' read -r driver hint <<<"$row"
  scenario "driver-$driver" "$(phone ", \"windows_driver\": \"$driver\"")"
  job "$dir" "driver-$driver" "${console[@]}"
  expect_eq "windows_driver $driver: status" 1 "$status"
  grep -qF -- "$hint" "$work/err" || fail "windows_driver $driver: stderr lacks [$hint]: $(head -c 600 "$work/err")"
  expect_eq "windows_driver $driver: no device command" "" "$(commands)"
done
# Another fastboot device on the bus that cannot be read (no WinUSB, or held) keeps the job
# from telling its own device apart: the job fails, and standard error names that device's
# port and why, once each.
scenario bystanders '{"devices": [{"name": "phone", "port": "1-2", "serial": "S1", "partitions": {"boot": "16M"}},
  {"name": "bare", "port": "1-3", "serial": "S2", "windows_driver": "none"},
  {"name": "held", "port": "1-4", "serial": "S3", "windows_driver": "held"}]}'
job "$dir" bystanders "${console[@]}"
expect_eq "unreadable bystanders: status" 1 "$status"
tail_text="; a job tells its own device from the others only when every fastboot device on the host can be read, so it cannot reconnect while that device is there: unplug it, or let this program open it, then start the job again"
expect_eq "unreadable bystanders: hints" "orvek-flasher: the fastboot device at port 1-3 cannot be read (LIBUSB_ERROR_NOT_SUPPORTED: WinUSB is not bound to its fastboot interface)$tail_text
orvek-flasher: the fastboot device at port 1-4 cannot be read (LIBUSB_ERROR_ACCESS: another program holds it (an adb or fastboot server, a phone suite, another flash job))$tail_text" \
  "$(grep '^orvek-flasher: the fastboot device at port' "$work/err")"
expect_eq "unreadable bystanders: the bystanders heard nothing" "" \
  "$(grep -hv '^@' "$work/bystanders-state/bare/commands.log" "$work/bystanders-state/held/commands.log" 2>/dev/null || true)"
# A Linux kernel driver means nothing to a Windows program: WinUSB is what it claims through.
scenario kernel "$(phone ', "kernel_driver": true')"
job "$dir" kernel "${console[@]}"
expect_eq "kernel_driver under Windows: status" 0 "$status"

# --- two jobs at once share the chunk cache, named by a Windows path
gz=$work/text.img
python3 -c 'import random, sys
rng = random.Random(7); words = [("w%d" % i) * rng.randint(1, 4) for i in range(3000)]
out = bytearray()
while len(out) < 9 << 20: out += (" ".join(rng.choice(words) for _ in range(12)) + "\n").encode()
open(sys.argv[1], "wb").write(out[:9 << 20])' "$gz"
cache=$work/cache
dir=$(package gzip "flash: {partition: boot, file: '$(win "$gz")', gzip_level: 2, timeout: {minutes: 1}}")
scenario two '{"devices": [
  {"name": "a", "port": "1-2", "serial": "A1", "max_download_size": "2M", "partitions": {"boot": "16M"}},
  {"name": "b", "port": "1-3", "serial": "B1", "max_download_size": "2M", "partitions": {"boot": "16M"}}]}'
for round in miss hit; do
  rm -rf "$work/two-state"
  "$with_vusb" "$work/two.json" --state "$work/two-state" -- bash -c '
    "$1" -path "$2" -port 1-2 -id a -gzip_cache_dir "$3" -address 127.0.0.1:1 >"$4/out-a" 2>&1 </dev/null &
    a=$!
    "$1" -path "$2" -port 1-3 -id b -gzip_cache_dir "$3" -address 127.0.0.1:1 >"$4/out-b" 2>&1 </dev/null
    b=$?
    wait $a && exit $b' _ "$flasher" "$dir" "$(win "$cache")" "$work" >"$work/out" 2>"$work/err"
  expect_eq "shared cache $round: status" 0 "$?"
  for d in a b; do
    holds_image "$work/two-state/$d/partitions/boot.img" $PART "$gz" || fail "shared cache $round: device $d does not hold the image"
  done
  # 9 MiB in 2 MiB chunks: five entries, whoever of the two made each.
  expect_eq "shared cache $round: entries" 5 "$(find "$cache" -name '*.gzc' | wc -l)"
  expect_eq "shared cache $round: temporary files left" 0 "$(find "$cache" -name '*.part' | wc -l)"
done

# --- an image rewritten in place between two pieces, its last-write time put back and a hard
# link to it removed (which moves the change time by itself): with no watch on the writes,
# Windows cannot tell that write from the lost link, so any stamp moved fails the job, never a
# success over a mix of old and new bytes. A new file renamed over the image fails it as well.
scenario slow '{"devices": [{"name": "phone", "port": "1-2", "serial": "S1", "max_download_size": "4M",
  "rate": 4000000, "partitions": {"boot": "32M"}}]}'
for how in rewrite rename; do
  dir=$(package "moved-$how" "flash: {partition: boot, file: boot.img, timeout: {minutes: 1}}")
  head -c $((32 * MIB)) /dev/urandom >"$dir/boot.img"
  ln -f "$dir/boot.img" "$dir/boot.link"
  head -c $((32 * MIB)) /dev/urandom >"$work/new.img"
  rm -rf "$work/slow-state"
  (
    # Once the device took the first piece (of eight), the rest is still to be read.
    for ((i = 0; i < 6000; i++)); do grep -q '^flash:boot' "$work/slow-state/phone/commands.log" 2>/dev/null && break; sleep 0.01; done
    python3 - "$dir/boot.img" "$dir/boot.link" "$work/new.img" "$how" <<'PY'
import os, shutil, sys
image, link, new, how = sys.argv[1:]
if how == "rewrite":
    st = os.stat(image)
    fd = os.open(image, os.O_WRONLY)
    os.pwrite(fd, open(new, "rb").read(), 0)
    os.close(fd)
    os.utime(image, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.unlink(link)
else:
    shutil.copyfile(new, image + ".next")
    os.rename(image + ".next", image)
PY
  ) &
  watcher=$!
  job "$dir" slow "${console[@]}"
  wait "$watcher"
  expect_eq "image $how during the job: status" 1 "$status"
  expect_eq "image $how during the job: result" '$$result$$fail$$' "$(grep '^\$\$result' "$work/out")"
  grep -qF "【Detail】Fastboot Exception file $dir/boot.img changed while it was being flashed" "$work/out" ||
    fail "image $how during the job: $(grep -F 'Detail' "$work/out")"
done

# --- --force runs adb.exe from the directories of PATH only: not one in the current directory
# nor one beside the program; without one on PATH it says so and goes on.
adbsrc=$work/adb.c
cat >"$adbsrc" <<'C'
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  FILE* log = fopen(getenv("ADB_LOG"), "ab");
  fprintf(log, "%s", WHO);
  for (int i = 1; i < argc; ++i) fprintf(log, " %s", argv[i]);
  fprintf(log, "\n");
  fclose(log);
  return 0;
}
C
mkdir -p "$work/cwd" "$work/onpath" "$work/empty"
x86_64-w64-mingw32-gcc -O -DWHO='"cwd"' -o "$work/cwd/adb.exe" "$adbsrc"
x86_64-w64-mingw32-gcc -O -DWHO='"path"' -o "$work/onpath/adb.exe" "$adbsrc"
cp "$ORVEK_WIN64_FLASHER" "$work/cwd/"
scenario adbdev '{"devices": [{"name": "phone", "mode": "adb", "port": "1-4", "serial": "A9"}]}'
for row in "$(win "$work/onpath")|path kill-server|" "$(win "$work/empty")||adb kill-server: adb.exe not found in the directories of PATH"; do
  IFS='|' read -r dirs ran said <<<"$row"
  rm -f "$work/adb-log"
  # Run from a folder holding an adb.exe of its own, which is also the program's folder.
  pushd "$work/cwd" >/dev/null || fail "no folder"
  WINEPATH="$dirs${WINEPATH:+;$WINEPATH}" ADB_LOG=$(win "$work/adb-log") ORVEK_WIN64_FLASHER=$work/cwd/orvek-flasher.exe \
    on_bus adbdev "$flasher" --force -port 1-4
  popd >/dev/null || fail "no folder"
  expect_eq "adb on PATH [$dirs]: ran" "$ran" "$(cat "$work/adb-log" 2>/dev/null)"
  expect_eq "adb on PATH [$dirs]: stderr" "$said" "$(grep -F 'adb' "$work/err" || true)"
done

finish
