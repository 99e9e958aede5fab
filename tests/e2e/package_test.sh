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
./usr/lib/udev/rules.d/61-orvek-flasher-usbfs.rules
./usr/share/bash-completion/completions/orvek-flasher
./usr/share/doc/orvek-flasher/CONTRIBUTING.md
./usr/share/doc/orvek-flasher/README.md
./usr/share/doc/orvek-flasher/copyright
./usr/share/doc/orvek-flasher/docs/bench.png
./usr/share/doc/orvek-flasher/docs/controller.md
./usr/share/doc/orvek-flasher/docs/orvek-flasher.1
./usr/share/doc/orvek-flasher/docs/recipe.md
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
./usr/share/doc/orvek-flasher/scripts/packages/run.txt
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
for rule in 60-orvek-flasher.rules 61-orvek-flasher-usbfs.rules; do
  cmp -s "$work/root/usr/lib/udev/rules.d/$rule" "$ORVEK_SOURCE_DIR/packaging/$rule" ||
    fail "the installed udev rule $rule differs"
done
zcat "$work/root/usr/share/man/man1/orvek-flasher.1.gz" | grep -q '^\.TH ORVEK-FLASHER 1 ' ||
  fail "the manual page has no title line"

# --- the installed guides: every relative link and anchor resolves inside the package
doc=$work/root/usr/share/doc/orvek-flasher
links=$(python3 "$ORVEK_SOURCE_DIR/tests/e2e/doclinks.py" "$doc") || fail "installed docs: broken links:
$links"
[[ $links =~ ^([0-9]+)\ links\ followed$ ]] && ((BASH_REMATCH[1] >= 15)) ||
  fail "installed docs: too few links followed: $links"
cmp -s "$doc/docs/bench.png" "$ORVEK_SOURCE_DIR/docs/bench.png" || fail "the bench page's image differs"
# The checker itself finds a broken link and a missing anchor.
mkdir -p "$work/broken"
printf '# Top\n[a](gone.md) [b](#top) [c](#nowhere)\n```\n[not a link](in-code.md)\n```\n' >"$work/broken/x.md"
expect_eq "link checker" "x.md:2: gone.md: no such file or directory
x.md:2: #nowhere: no heading #nowhere" "$(python3 "$ORVEK_SOURCE_DIR/tests/e2e/doclinks.py" "$work/broken")"

# --- copyright: the machine-readable format, every licence it names spelled out
copyright=$doc/copyright
expect_eq "copyright: format" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$(head -n 1 "$copyright")"
for licence in $(sed -n 's/^License: //p' "$copyright" | sort -u); do
  [[ $(grep -c "^License: $licence\$" "$copyright") -ge 1 ]] || fail "copyright: $licence"
  grep -A1 "^License: $licence\$" "$copyright" | tail -n 1 | grep -q '^ ' || fail "copyright: the text of $licence"
done

# --- bash completion: the options of -h, the gzip levels, the ports of --list
completion=$work/root/usr/share/bash-completion/completions/orvek-flasher
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
  complete_words() {
    bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
      COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _orvek_flasher orvek-flasher "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"; printf "%s\n" "${COMPREPLY[@]}"' \
      _ "$completion" "$@"
  }
  export PATH="$work/root/usr/bin:$PATH"
  expect_eq "completion: --c" "--check
--console" "$(complete_words orvek-flasher --c | sort)"
  expect_eq "completion: every option" "$("$installed" -h | grep -oE '^  -[a-z_-]+' | tr -d ' ' | sort)" \
    "$(complete_words orvek-flasher - | grep -v '^--help$' | sort)"
  expect_eq "completion: gzip levels" "-1 0 1 2 3 4 5 6 7 8 9" "$(complete_words orvek-flasher -gzip_level '' | xargs)"
else
  fail "bash-completion is not installed (scripts/packages/test.txt)"
fi

finish
