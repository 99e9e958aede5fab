#!/usr/bin/env bash
# ctest-label: long
# An image that changes while it is being flashed, through the real executable on the lab:
# cut short, copied over (truncated and grown again), or rewritten in place with the same
# size. On every path (whole file, sparse pieces, gzip chunks) and in -cmd the job ends with
# the failure naming the file, never with a crash or a success; a file replaced by rename is
# not the open file, which is flashed as it was (on Linux; on Windows that fails the job too). Then the same changes at random moments:
# the job either fails with that text or succeeds, and a success leaves the partition holding
# the old image or the new one byte for byte, never a mix.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/flashjob.sh"
MIB=1048576
PART=$((16 * MIB))
IMAGE_SIZE=$((12 * MIB))
console=(-address 127.0.0.1:1)  # nothing listens there: console lines after one attempt

# The device takes data at 6 MB/s, so a flash of the image lasts about two seconds. A 1 MiB
# buffer makes a dozen sparse pieces or gzip chunks; a 16 MiB one takes the image whole.
device() {
  printf '{"devices": [{"name": "phone", "port": "1-2", "serial": "C1", "max_download_size": "%s",
    "rate": 6000000, "partitions": {"boot": "16M"}}]}' "$1"
}
scenario pieces "$(device 1M)"
scenario whole "$(device 16M)"

head -c "$IMAGE_SIZE" /dev/urandom >"$work/old.img"
head -c "$IMAGE_SIZE" /dev/urandom >"$work/new.img"
img=$work/boot.img

# change HOW: changes $img; a cut or a block written lands at a whole block, so that every
# version of the file is an image the sparse path takes.
change() {
  case $1 in
    truncate) truncate -s $((RANDOM % (IMAGE_SIZE / 4096) * 4096)) "$img" ;;
    cp) cp "$work/new.img" "$img" ;;
    dd) dd if="$work/new.img" of="$img" bs=4096 seek=$((RANDOM % (IMAGE_SIZE / 4096))) count=1 conv=notrunc status=none ;;
    rename) cp "$work/new.img" "$work/next.img" && mv "$work/next.img" "$img" ;;
  esac
}

# holds IMAGE: the partition holds IMAGE, then zeros.
holds() {
  cmp -s <(cat "$1"; head -c $((PART - $(stat -c %s "$1"))) /dev/zero) "$state/partitions/boot.img"
}

# flash_while PATH LINE DELAY HOW: the image flashed on PATH (sparse, gzip, whole: a job; cmd:
# -cmd on the sparse path) while HOW changes it DELAY seconds after the device logged a line
# starting with LINE. Leaves $status, $state, $work/out, $work/err; the changed image stays
# in $work/changed.img.
flash_while() {
  local path=$1 line=$2 delay=$3 how=$4 scen=pieces level=""
  cp "$work/old.img" "$img"
  [[ $path == whole ]] && scen=whole
  [[ $path == gzip ]] && level=", gzip_level: 1"
  local log=$work/$scen-state/phone/commands.log i
  rm -rf "$work/$scen-state"  # no line of the last run may set the watcher off
  (
    for ((i = 0; i < 3000; i++)); do grep -q "^$line" "$log" 2>/dev/null && break; sleep 0.01; done
    sleep "$delay"
    change "$how"
    cp "$img" "$work/changed.img"
  ) &
  local watcher=$!
  if [[ $path == cmd ]]; then
    on_bus "$scen" "$flasher" -port 1-2 -path "$work" -cmd "flash boot $img"
  else
    dir=$(package "$path" "flash: {partition: boot, file: $img$level, timeout: {minutes: 1}}")
    job "$dir" "$scen" "${console[@]}"
  fi
  wait "$watcher"
  state=$work/$scen-state/phone
}

changed_text="Fastboot Exception file $img changed while it was being flashed"
failed_ending=$(printf '$$info$$Flashing failed!$$\n$$error$$\n【Code】 20007\n【Reason】Fastboot execution failed\n【Detail】%s$$\n$$result$$fail$$\n%s' \
  "$changed_text" '<-------------flash over ---------------->')

# expect_changed_failure WHAT PATH: the run ended with the failure naming the file.
expect_changed_failure() {
  if [[ $2 == cmd ]]; then
    expect_eq "$1: status" 0 "$status"
    expect_eq "$1: stderr" "execute cmd error: $changed_text" "$(cat "$work/err")"
    ! grep -q '^res=' "$work/out" || fail "$1: a result was printed"
  else
    expect_eq "$1: status" 1 "$status"
    expect_eq "$1: ending" "$failed_ending" "$(sed -n '/^\$\$info\$\$Flashing failed!\$\$$/,$p' "$work/out")"
    expect_eq "$1: result lines" '$$result$$fail$$' "$(grep '^\$\$result\$\$' "$work/out")"
  fi
}

# ---- a change once the first piece is flashed (the whole file: once its download began) --
while IFS='|' read -r path line; do
  for how in truncate cp dd; do
    name="$path, $how"
    flash_while "$path" "$line" 0 "$how"
    expect_changed_failure "$name" "$path"
  done
  # A new file renamed over the path leaves the open one as it was: flashed whole and right.
  # Not on Windows, which has no watch on the open file's writes: there the lost link moves
  # the change time as a write put back would, and fails the job.
  flash_while "$path" "$line" 0 rename
  if [[ ${ORVEK_FLASHER_SYSTEM:-} == windows ]]; then
    expect_changed_failure "$path, rename (Windows)" "$path"
    continue
  fi
  expect_eq "$path, rename: status" 0 "$status"
  if [[ $path == cmd ]]; then
    expect_eq "$path, rename: output" "res=None%%" "$(grep -v '^[0-9.]*$' "$work/out" | tail -n 1)"
  else
    expect_eq "$path, rename: result lines" '$$result$$success$$' "$(grep '^\$\$result\$\$' "$work/out")"
  fi
  holds "$work/old.img" || fail "$path, rename: the partition does not hold the image that was open"
done <<'CASES'
whole|download:
sparse|flash:boot
gzip|flash:boot
cmd|flash:boot
CASES

# ---- the same at random moments, from the first command of the flash (before the image is
# opened) to after its last piece
seed=${ORVEK_TEST_SEED:-$(date +%s)}
RANDOM=$seed
echo "random moments: seed $seed (ORVEK_TEST_SEED=$seed repeats them)"
hows=(truncate cp dd)
for run in 1 2 3 4 5; do
  for path in sparse gzip; do
    how=${hows[RANDOM % 3]}
    delay=$(printf '%d.%02d' $((RANDOM % 3)) $((RANDOM % 100)))
    name="run $run: $path, $how ${delay}s into the flash"
    flash_while "$path" getvar:max-download-size "$delay" "$how"
    case $status in
      0)
        grep -qx '\$\$result\$\$success\$\$' "$work/out" || fail "$name: status 0 without the success line"
        if holds "$work/old.img"; then
          echo "$name: flashed the image as it was"
        elif holds "$work/changed.img"; then
          echo "$name: flashed the image as it became"
        else
          fail "$name: success, but the partition holds neither the old image nor the new one"
        fi ;;
      1)
        echo "$name: failed, the image changed"
        expect_changed_failure "$name" "$path" ;;
      *) fail "$name: status $status (a crash?)"; tail -n 5 "$work/out" "$work/err" ;;
    esac
  done
done

finish
