#!/usr/bin/env python3
"""Checks a Windows executable built with real payloads (KV_LAUNCH_SERVICE_IMAGE, KV_LOADER_IMAGE,
KV_LOADER_LICENSE given) as a release packager would ship it:

    check_release_image.py <kavrona-launcher.exe>

It names our stand-ins and the development settings nowhere (as UTF-8 or UTF-16 text), its version
resource has no comments and no pre-release flag, and it has no debug sections or symbols. Prints
one line per finding and "release image: ok" or "release image: N problems"; exit status 1 on any.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_resources  # noqa: E402

# Texts that only our stand-ins, their build or the development settings put into the program.
# A text counts only where no letter comes before it ("outstanding" is no stand-in).
FORBIDDEN = ["standin", "stand-in", "kv-launch-service", "kv-loader", "заменител", "Тестовая сборка",
             "127.0.0.1:39443", "test-ca"]
VS_FF_PRERELEASE = 0x2


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    folded = data.lower()  # ASCII letters only: the patterns are folded the same way
    for text in FORBIDDEN:
        for encoding in ("utf-8", "utf-16-le"):
            letter = b"[a-z]" if encoding == "utf-8" else b"[a-z]\0"
            pattern = b"(?<!" + letter + b")" + re.escape(text.lower().encode(encoding).lower())
            if re.search(pattern, folded):
                problems.append("names %r (%s)" % (text, encoding))
    pe = pe_resources.PeFile(data)
    fixed, strings = pe_resources.version_info(pe)
    if strings.get("Comments"):
        problems.append("version comments %r" % strings["Comments"])
    if fixed["file_flags"] & VS_FF_PRERELEASE:
        problems.append("version resource flagged as a pre-release")
    debug = [name for name in pe.section_names if name.startswith(".debug")]
    if debug or pe.symbol_table or pe.symbol_count:
        problems.append("debug data: sections %r, %d symbols" % (debug, pe.symbol_count))
    for problem in problems:
        print("release image: " + problem)
    print("release image: %s (%d bytes)" % ("ok" if not problems else "%d problems" % len(problems), len(data)))
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.splitlines()[3].strip())
    sys.exit(main(sys.argv[1]))
