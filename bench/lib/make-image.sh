#!/usr/bin/env bash
# Makes a realistic partition image for the benchmarks: a 2 GiB ext4 file system filled
# from system folders (programs, libraries, headers, documents) up to about 1.3 GiB, the
# free space left as zeros (or SIZE with BUDGET MiB of files). Kept once made; remove it to
# make it again.
# Usage: make-image.sh IMAGE [SIZE BUDGET_MIB]        e.g. make-image.sh small.img 512M 330
set -euo pipefail
image=$1 size=${2:-2G} budget_mib=${3:-1300}
[[ -s $image ]] && exit 0
work=$(dirname "$image")
mkdir -p "$work"
rootfs="$work/rootfs"
rm -rf "$rootfs" "$image"
mkdir -p "$rootfs"
budget_kib=$((budget_mib * 1024))
used_kib=0
for folder in /usr/bin /usr/sbin /usr/lib/x86_64-linux-gnu /usr/include /usr/share/doc \
              /usr/share/man /usr/share/locale /usr/lib/gcc /usr/share; do
  [[ -d $folder ]] || continue
  size_kib=$(du -sk "$folder" 2>/dev/null | cut -f1)
  ((used_kib + size_kib <= budget_kib)) || continue
  target="$rootfs${folder}"
  mkdir -p "$(dirname "$target")"
  # Hard links when the folder is on the same file system: nothing is copied.
  cp -al "$folder" "$target" 2>/dev/null || cp -a "$folder" "$target" 2>/dev/null || true
  used_kib=$((used_kib + size_kib))
done
echo "make-image: $((used_kib / 1024)) MiB of files into a $size ext4 image" >&2
truncate -s "$size" "$image"
mke2fs -q -F -t ext4 -d "$rootfs" -U 6c4a7a5e-2b7e-4e1c-9d55-0c0ffee00001 \
  -E root_owner=0:0,hash_seed=6c4a7a5e-2b7e-4e1c-9d55-0c0ffee00002 "$image"
rm -rf "$rootfs"
