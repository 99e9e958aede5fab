#!/usr/bin/env bash
# What a device remembers, against the real kernel, in one boot: a retry whose flash got no
# answer, a re-run after a job failed at its third chunk and a raw image after a job that
# flashed another one all end byte for byte; the package's udev rule raises the host's USB
# transfer budget (usbfs_memory_mb) as its postinst applies it, and keeps a larger one; jobs
# that meet that budget (one at 1 MB, eight at 2, 5 and 16 MB) write smaller instead of
# failing, each exit 0 byte for byte and each failure naming its first cause.
source "$(dirname "$0")/klab.sh"
MIB=1048576
limits=(16 5 2)

if ! in_guest; then
  # Three MiB that gzip shrinks to three chunks of the 1 MiB buffer; a raw image of 512 KiB.
  head -c $((3 * MIB)) /dev/urandom | base64 -w0 | head -c $((3 * MIB)) >"$work/a.img"
  head -c $((MIB / 2)) /dev/urandom >"$work/b.img"
  { cat "$work/b.img"; tail -c +$((MIB / 2 + 1)) "$work/a.img"; } >"$work/a-under-b.img"
  gzip_step() { echo "  - flash: {partition: $1, file: $2, gzip_level: 1, retry: $3, timeout: {seconds: $4}}"; }
  package() {
    mkdir -p "$work/$1"
    { printf '%s\n' 'version: 1.0' 'support: [x]' 'actions:'; printf '%s\n' "${@:2}"; } >"$work/$1/fastboot.yaml"
  }
  package retry "$(gzip_step s "$work/a.img" 2 3)"
  package rerun "$(gzip_step s "$work/a.img" 1 3)"
  package raw "  - flash: {partition: s, file: $work/b.img, timeout: {seconds: 20}}"
  package killed "$(gzip_step k "$work/a.img" 1 20)"
  package first "$(gzip_step s "$work/a.img" 1 30)"  # d3 takes 200 kB/s
  for limit in 1 "${limits[@]}"; do
    head -c $((3 * MIB)) /dev/urandom | base64 -w0 | head -c $((3 * MIB)) >"$work/r$limit.img"
    package "p$limit" "$(gzip_step "r$limit" "$work/r$limit.img" 3 60)"
  done
  # The budget's jobs send their chunks as they are (level 0): writes of a whole 1 MiB, as a
  # job's data phase keeps in flight (at 1 MB, not one of them fits).
  sed -i 's/gzip_level: 1/gzip_level: 0/' "$work"/p*/fastboot.yaml
  # The package's rule and maintainer scripts, as the .deb holds them.
  cpack -G DEB --config "${ORVEK_BUILD_DIR:?}/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { tail -n 20 "$work/cpack.log"; fail "cpack failed"; finish; }
  dpkg-deb -x "$work"/cpack/*.deb "$work/deb"
  dpkg-deb -e "$work"/cpack/*.deb "$work/deb-control"
  chmod -R a+rX "$work"
  devices=""
  for n in 1 2 3 4 5 6 7 8; do
    rate=''
    case $n in
      3) faults='' rate=', "rate": 200000' ;;
      1) faults='{"type": "no_answer", "command": "flash:s", "nth": 2}' ;;
      2) faults='{"type": "fail", "command": "flash:s", "nth": 3, "message": "flash write failure"}' ;;
      *) faults='' ;;
    esac
    devices+="${devices:+,}{\"name\": \"d$n\", \"port\": \"1-$n\", \"serial\": \"DS0$n\", \"max_download_size\": \"1M\",
      \"partitions\": {\"s\": \"4M\", \"r1\": \"4M\", \"r16\": \"4M\", \"r5\": \"4M\", \"r2\": \"4M\", \"k\": \"4M\"}, \"faults\": [$faults]$rate}"
  done
  scenario "{\"devices\": [$devices]}"
  boot --timeout 500

  expect_partition "retry after a flash without answer" d1 s "$work/a.img"
  expect_partition "re-run after a failure at chunk 3" d2 s "$work/a.img"
  expect_partition "raw image after another job's" d3 s "$work/a-under-b.img"
  expect_partition "a job after one killed in its download" d3 k "$work/a.img"
  # Every job that exited 0 left its image, byte for byte (the guest printed the statuses).
  while read -r _ limit device code; do
    if ((code == 0)); then
      expect_partition "$limit MB: $device" "$device" "r$limit" "$work/r$limit.img"
    fi
  done < <(grep '^job ' "$work/guest.out")
  [[ $(grep -c '^job ' "$work/guest.out") == 25 ]] || fail "not every job reported its status"
  finish
fi

"$wait_usb" 18d1:4ee0 8 90 || fail "the devices did not come up"
parameter=/sys/module/usbcore/parameters/usbfs_memory_mb
# job PACKAGE PORT N: a job in the background; its output in $TMPDIR/job.N.
job() { "$flasher" -path "$work/$1" -port "$2" -id "job$3" >"$TMPDIR/job.$3" 2>&1 </dev/null; }
detail() { grep '^【Detail】' "$TMPDIR/job.$1"; }

# --- 1. a retry whose second flash got no answer
job retry 1-1 retry
expect_eq "retry: status" 0 $?
grep -q '^reset fastboot device after: .*LIBUSB_ERROR_TIMEOUT' "$TMPDIR/job.retry" || fail "retry: no reset told"

# --- 2. a job that failed at chunk 3, then the same job again
job rerun 1-2 failed
expect_eq "failed at chunk 3: status" 1 $?
expect_eq "failed at chunk 3: detail" "【Detail】Fastboot Exception flash write failure" "$(detail failed)"
job rerun 1-2 rerun
expect_eq "re-run: status" 0 $?

# --- 3. a raw whole image after a job that flashed another image
job first 1-3 first
expect_eq "first image: status" 0 $?
job raw 1-3 raw
expect_eq "raw image: status" 0 $?

# --- 4. a job killed in the middle of a download (the kernel cancels its transfers), then the
# next job at once: its first contact and its first reset find the device (d3 takes 200 kB/s,
# so the kill comes within the first chunk's data phase)
log=$work/state/d3/commands.log
downloads=$(grep -c '^download:' "$log")
"$flasher" -path "$work/killed" -port 1-3 -id killed >"$TMPDIR/job.killed" 2>&1 </dev/null &
killed=$!
while (($(grep -c '^download:' "$log") == downloads)); do sleep 0.05; done
kill -9 "$killed"
wait "$killed"
job killed 1-3 afterkill
expect_eq "after a killed job: status" 0 $?
grep -q '^【Detail】' "$TMPDIR/job.afterkill" && fail "after a killed job: $(detail afterkill)"

# --- the package's rule, applied as its postinst does: raised where lower, kept where larger
mkdir -p /run/udev/rules.d
cp "$work/deb/usr/lib/udev/rules.d/61-orvek-flasher-usbfs.rules" /run/udev/rules.d/
while read -r before after; do
  echo "$before" >"$parameter"
  "$work/deb-control/postinst" configure || fail "postinst failed"
  udevadm settle --timeout=30
  expect_eq "the rule from $before MB" "$after" "$(cat "$parameter")"
done <<'CASES'
2 256
255 256
1000 1000
0 0
CASES
rm /run/udev/rules.d/61-orvek-flasher-usbfs.rules
udevadm control --reload-rules

# --- jobs that meet the host's USB budget: every exit 0 is checked on the host, every
# failure names NO_MEM first
echo 1 >"$parameter"
job p1 1-4 1mb
code=$?
echo "job 1 d4 $code"
expect_eq "one job at 1 MB: status" 0 "$code"
grep -q 'all USB transfers of this host share the limit usbcore.usbfs_memory_mb, now 1 MB' "$TMPDIR/job.1mb" ||
  fail "one job at 1 MB: the limit is not named: $(grep -v 刷机总进度 "$TMPDIR/job.1mb" | tail -n 5)"
for limit in "${limits[@]}"; do
  echo "$limit" >"$parameter"
  start=$SECONDS
  pids=()
  for n in 1 2 3 4 5 6 7 8; do
    job "p$limit" "1-$n" "$limit.$n" &
    pids+=($!)
  done
  ok=0
  for n in 1 2 3 4 5 6 7 8; do
    wait "${pids[n - 1]}"
    code=$?
    echo "job $limit d$n $code"
    if ((code == 0)); then
      ok=$((ok + 1))
    else
      detail "$limit.$n" | grep -q 'LIBUSB_ERROR_NO_MEM' || fail "$limit MB, d$n: $(detail "$limit.$n")"
    fi
  done
  told=$(grep -l 'usbcore.usbfs_memory_mb, now '"$limit"' MB' "$TMPDIR"/job."$limit".* | wc -l)
  echo "eight jobs at $limit MB: $ok of 8 exit 0 in $((SECONDS - start)) s; $told told of the limit"
  expect_eq "eight jobs at $limit MB: exit 0" 8 "$ok"
done
echo 16 >"$parameter"

finish
