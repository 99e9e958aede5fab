#!/usr/bin/env python3
"""Follows every relative link of the Markdown files under a directory (a source tree, or an
installed documentation directory): the file or directory it names must exist there, and an
anchor (#name) must be the slug of a heading of the file it points into. Prints one line per
broken link and exits 1 when there is one; prints how many links it followed otherwise."""
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def slug(heading):
    text = re.sub(r"[`*_]", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def lines_outside_code(path):
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                inside = not inside
                continue
            if not inside:
                yield number, line


def anchors(path):
    return {slug(m.group(1)) for _, line in lines_outside_code(path) if (m := HEADING.match(line))}


def main(root):
    broken, followed = [], 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in ("node_modules", ".git") and not d.startswith("build")]
        for name in files:
            if not name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            for number, line in lines_outside_code(path):
                for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                    if re.match(r"^[a-z]+:", target):
                        continue  # http:, https:, mailto:
                    followed += 1
                    where = f"{os.path.relpath(path, root)}:{number}: {target}"
                    file_part, _, anchor = target.partition("#")
                    resolved = os.path.normpath(os.path.join(folder, file_part)) if file_part else path
                    if not os.path.exists(resolved):
                        broken.append(f"{where}: no such file or directory")
                    elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                        broken.append(f"{where}: no heading #{anchor}")
    for line in broken:
        print(line)
    if not broken:
        print(f"{followed} links followed")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
