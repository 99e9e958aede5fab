#!/usr/bin/env bash
# The Debian package, made by CPack from this build (the binary already built, so this costs
# seconds; scripts/package.sh makes the release package the same way): its name, version and
# runtime dependencies, its files, maintainer scripts that cope with a host without a running
# udev, and, unpacked into a throw-away root, a program that answers --version and -h.
set -uo pipefail
source "${ORVEK_SOURCE_DIR:?}/tests/e2e/checks.sh"
build=${ORVEK_BUILD_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "no project version in $build/CMakeCache.txt"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { tail -n 30 "$work/cpack.log"; echo "cpack failed"; exit 1; }
debs=("$work"/cpack/*.deb)
expect_eq "one package" 1 "${#debs[@]}"
deb=${debs[0]}
expect_eq "file name" "orvek-flasher_${version}_$(dpkg --print-architecture).deb" "$(basename "$deb")"

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "Package" orvek-flasher "$(field Package)"
expect_eq "Version" "$version" "$(field Version)"
depends=$(field Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libusb-1.0-0 libyaml-0-2 zlib1g libdeflate0 libisal2 libssl3 libxxhash0; do
  [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] ||
    fail "Depends lacks $library: $depends"
done
# Nothing of the build or the tests: no compiler, build tool, headers, test framework or lab.
for word in $(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}'); do
  case $word in
    *-dev | gcc* | g++* | clang* | cmake | ninja-build | libgtest* | libgmock* | qemu* | busybox* | \
    python3* | nodejs | npm | fastboot | adb | android-sdk-*) fail "Depends names a build or test tool: $word" ;;
  esac
done

# --- the files, exactly
dpkg-deb -c "$deb" >"$work/contents"
expect_eq "files" "./usr/bin/orvek-flasher
./usr/lib/udev/rules.d/60-orvek-flasher.rules
./usr/share/doc/orvek-flasher/README.md
./usr/share/doc/orvek-flasher/controller.md
./usr/share/doc/orvek-flasher/examples/controller/node/controller.js
./usr/share/doc/orvek-flasher/examples/controller/node/package-lock.json
./usr/share/doc/orvek-flasher/examples/controller/node/package.json
./usr/share/doc/orvek-flasher/examples/controller/python/controller.py
./usr/share/doc/orvek-flasher/examples/recipe-guide/dts.json
./usr/share/doc/orvek-flasher/examples/recipe-guide/fastboot.yaml
./usr/share/doc/orvek-flasher/examples/recipe-guide/images/boot.img
./usr/share/doc/orvek-flasher/examples/recipe-guide/images/logo.bin
./usr/share/doc/orvek-flasher/examples/recipe-guide/images/misc.img
./usr/share/doc/orvek-flasher/examples/recipe-guide/images/system.img
./usr/share/doc/orvek-flasher/examples/recipe-guide/partition_64M.json
./usr/share/doc/orvek-flasher/recipe.md
./usr/share/man/man1/orvek-flasher.1.gz" \
  "$(awk '$1 !~ /^d/ {print $6}' "$work/contents" | sort)"
grep -q '^-rwxr-xr-x .* \./usr/bin/orvek-flasher$' "$work/contents" || fail "the program is not executable"

# --- maintainer scripts: they reload udev only where it runs, and never fail the installation
# (a stand-in udevadm records what it is asked, so the machine's udev is left alone)
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s/udevadm-calls"\nexit 1\n' "$work" >"$work/bin/udevadm"
chmod +x "$work/bin/udevadm"
expected_calls=""
if [[ -S /run/udev/control ]]; then
  expected_calls="control --reload-rules
trigger --subsystem-match=usb --action=change
control --reload-rules"
fi
for script in "postinst configure" "postrm remove"; do
  [[ -x $work/control/${script%% *} ]] || fail "${script%% *}: not in the package, or not executable"
  status=0
  PATH="$work/bin:/usr/bin:/bin" sh $work/control/$script >"$work/script.out" 2>&1 || status=$?
  expect_eq "$script: status (udevadm failing)" 0 "$status"
done
expect_eq "udevadm calls" "$expected_calls" "$(cat "$work/udevadm-calls" 2>/dev/null)"
status=0
PATH=/nonexistent /bin/sh "$work/control/postinst" configure >/dev/null 2>&1 || status=$?
expect_eq "postinst without udevadm: status" 0 "$status"

# --- unpacked into a throw-away root, the program runs
dpkg-deb -x "$deb" "$work/root"
installed=$work/root/usr/bin/orvek-flasher
status=0
"$installed" --version >"$work/out" 2>"$work/err" || status=$?
expect_eq "--version: status" 0 "$status"
expect_eq "--version: output" "orvek-flasher $version" "$(cat "$work/out")"
expect_eq "--version: stderr" "" "$(cat "$work/err")"
status=0
"$installed" -h >"$work/out" 2>&1 || status=$?
expect_eq "-h: status" 0 "$status"
expect_eq "-h: last option" "--version" "$(tail -n 1 "$work/out" | awk '{print $1}')"
expect_eq "-h: usage" "usage: orvek-flasher [-h] [--simulate]" "$(head -n 1 "$work/out" | cut -d' ' -f1-4)"
cmp -s "$work/root/usr/lib/udev/rules.d/60-orvek-flasher.rules" \
  "$ORVEK_SOURCE_DIR/packaging/60-orvek-flasher.rules" || fail "the installed udev rule differs"
zcat "$work/root/usr/share/man/man1/orvek-flasher.1.gz" | grep -q '^\.TH ORVEK-FLASHER 1 ' ||
  fail "the manual page has no title line"

finish
