# Helpers for the end-to-end scripts that flash through a real job on the lab (sourced after
# lab.sh): a package per case, the job on a fresh bus, the device's commands and partition.

# package NAME STEPS...: a flash directory $work/NAME whose recipe holds the given steps.
package() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  { printf 'version: 1.0\nsupport: [lab]\nactions:\n'; printf '  - %s\n' "$@"; } >"$dir/fastboot.yaml"
  echo "$dir"
}

# job PACKAGE_DIR SCENARIO [FLAGS...]: the job on a fresh bus; $status, $work/out, $state.
job() {
  local dir=$1 scen=$2
  shift 2
  on_bus "$scen" "$flasher" -path "$dir" -port 1-2 -id job "$@"
  state=$work/$scen-state/phone
}

commands() { grep -v '^@' "$state/commands.log" || true; }

# expect_partition WHAT IMAGE PARTITION_BYTES: the partition is PARTITION_BYTES long and holds
# IMAGE, then zeros.
expect_partition() {
  holds_image "$state/partitions/boot.img" "$3" "$2" || fail "$1: the partition does not hold the image"
}

# holds_image FILE FILE_BYTES IMAGE: FILE is FILE_BYTES long and holds IMAGE, then zeros. Only
# the data extents of either file are read, so holes cost nothing.
holds_image() {
  python3 - "$3" "$1" "$2" <<'PY'
import os, sys
image, part, part_size = sys.argv[1], sys.argv[2], int(sys.argv[3])
def extents(fd, size):
    off = 0
    while off < size:
        try:
            start = os.lseek(fd, off, os.SEEK_DATA)
        except OSError:
            return
        end = min(os.lseek(fd, start, os.SEEK_HOLE), size)
        yield start, end
        off = end
def read(fd, size, start, end):  # bytes [start, end), zeros past the file's end
    data = os.pread(fd, max(0, min(end, size) - start), start) if start < size else b""
    return data + bytes(end - start - len(data))
fi, fp = os.open(image, os.O_RDONLY), os.open(part, os.O_RDONLY)
image_size = os.fstat(fi).st_size
assert os.fstat(fp).st_size == part_size, "partition size"
for fd, size in ((fi, image_size), (fp, part_size)):
    for start, end in extents(fd, size):
        for at in range(start, end, 1 << 22):
            stop = min(end, at + (1 << 22))
            assert read(fi, image_size, at, stop) == read(fp, part_size, at, stop), "differs at %d" % at
PY
}
