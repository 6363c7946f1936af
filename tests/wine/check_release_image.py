#!/usr/bin/env python3
"""Checks a Windows executable built with real payloads (KV_LAUNCH_SERVICE_IMAGE, KV_LOADER_IMAGE,
KV_LOADER_LICENSE given) as a release packager would ship it:

    check_release_image.py <kavrona-launcher.exe> [--twin <exe>] [--machine-path <dir> ...]
                           [--timestamp <seconds>]

It names our stand-ins and the development settings nowhere (as UTF-8 or UTF-16 text), nor any
--machine-path or temporary directory; its version resource has no comments and no pre-release
flag; it has no debug sections or symbols; its load configuration names the stack protector's
guard as its security cookie (holding the default value, for the loader to replace); its CheckSum is the one its bytes call for, its
TimeDateStamp the --timestamp given; and it is byte for byte the --twin (the same commit built in
another directory). Prints one line per finding and "release image: ok" or "release image: N
problems"; exit status 1 on any.
"""

import argparse
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_resources  # noqa: E402

# Texts that only our stand-ins, their build or the development settings put into the program.
# A text counts only where no letter comes before it ("outstanding" is no stand-in).
FORBIDDEN = ["standin", "stand-in", "kv-launch-service", "kv-loader", "заменител", "Тестовая сборка",
             "127.0.0.1:39443", "test-ca", "KV_CRASH_TRIGGER"]
VS_FF_PRERELEASE = 0x2
DEFAULT_SECURITY_COOKIE_64 = 0x00002B992DDFA232


def names(data, text):
    """Whether `data` holds `text` as UTF-8 or UTF-16 text."""
    return any(text.encode(encoding) in data for encoding in ("utf-8", "utf-16-le"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--twin", help="the same commit's release form built in another directory")
    parser.add_argument("--machine-path", action="append", default=[], help="a directory of the build machine")
    parser.add_argument("--timestamp", type=int, help="the TimeDateStamp the image must carry")
    arguments = parser.parse_args()
    with open(arguments.image, "rb") as f:
        data = f.read()
    problems = []
    folded = data.lower()  # ASCII letters only: the patterns are folded the same way
    for text in FORBIDDEN:
        for encoding in ("utf-8", "utf-16-le"):
            letter = b"[a-z]" if encoding == "utf-8" else b"[a-z]\0"
            pattern = b"(?<!" + letter + b")" + re.escape(text.lower().encode(encoding).lower())
            if re.search(pattern, folded):
                problems.append("names %r (%s)" % (text, encoding))
    for path in arguments.machine_path + ["/tmp/"]:
        if names(data, path.rstrip("/") + "/"):
            problems.append("names the build machine's %s" % path)
    pe = pe_resources.PeFile(data)
    fixed, strings = pe_resources.version_info(pe)
    if strings.get("Comments"):
        problems.append("version comments %r" % strings["Comments"])
    if fixed["file_flags"] & VS_FF_PRERELEASE:
        problems.append("version resource flagged as a pre-release")
    debug = [name for name in pe.section_names if name.startswith(".debug")]
    if debug or pe.symbol_table or pe.symbol_count:
        problems.append("debug data: sections %r, %d symbols" % (debug, pe.symbol_count))
    cookie = pe.security_cookie()
    if cookie is None:
        problems.append("no SecurityCookie in the load configuration: no stack protector's guard")
    elif cookie[1] != DEFAULT_SECURITY_COOKIE_64 or not cookie[2] or not cookie[3]:
        problems.append("security cookie at %#x: value %#x, writable %s, relocated %s" % cookie)
    if pe.checksum != pe.computed_checksum():
        problems.append("CheckSum %#x stored, %#x computed" % (pe.checksum, pe.computed_checksum()))
    if arguments.timestamp is not None and pe.timestamp != arguments.timestamp:
        problems.append("TimeDateStamp %d, not the commit's %d" % (pe.timestamp, arguments.timestamp))
    digest = hashlib.sha256(data).hexdigest()
    if arguments.twin:
        with open(arguments.twin, "rb") as f:
            twin = f.read()
        twin_digest = hashlib.sha256(twin).hexdigest()
        if twin_digest != digest:
            first = next((i for i in range(min(len(data), len(twin))) if data[i] != twin[i]), min(len(data), len(twin)))
            problems.append("built in another directory it differs: SHA-256 %s, first at byte %#x" % (twin_digest, first))
    for problem in problems:
        print("release image: " + problem)
    print("release image: %s (%d bytes, SHA-256 %s)" % ("ok" if not problems else "%d problems" % len(problems),
                                                        len(data), digest))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
