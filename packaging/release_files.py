#!/usr/bin/env python3
"""Writes the release's text files from its executables:

    release_files.py feed <exe> <version> <download url> <expires> <feed.json>
    release_files.py winget <installer> <version> <download url> <release epoch> <folder>

`feed` writes the self-update feed naming <exe> as served from <download url> (the bytes the
launcher checks: product, platform, version, url, size, sha256, expires); the caller signs it.
`winget` writes the manifest set of the installer (schema 1.6, winget-pkgs' folder layout under
<folder>) from the templates beside this script. Both write the same bytes for the same inputs."""

import datetime
import hashlib
import json
import os
import re
import string
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "KavronaRP.Launcher"
VERSION = re.compile(r"(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))*")
EXPIRES = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def feed(exe, version, download_url, expires, output):
    if not VERSION.fullmatch(version):
        sys.exit("version %r is not dot-separated numbers without leading zeros" % version)
    if not EXPIRES.fullmatch(expires):
        sys.exit("expiry %r is not of the form 2027-07-01T00:00:00Z" % expires)
    fields = {
        "product": "kavrona-launcher",
        "platform": "windows-x64",
        "version": version,
        "url": "%s/%s" % (download_url, os.path.basename(exe)),
        "size": os.path.getsize(exe),
        "sha256": digest(exe),
        "expires": expires,
    }
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(json.dumps(fields, indent=2) + "\n")


def winget(installer, version, download_url, epoch, folder):
    values = {
        "version": version,
        "download_url": download_url,
        "installer": os.path.basename(installer),
        "installer_sha256": digest(installer).upper(),
        "release_date": datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%d"),
    }
    publisher, name = PACKAGE.split(".")
    target = os.path.join(folder, "manifests", publisher[0].lower(), publisher, name, version)
    os.makedirs(target, exist_ok=True)
    templates = os.path.join(HERE, "winget")
    for template in sorted(os.listdir(templates)):
        with open(os.path.join(templates, template), encoding="utf-8") as f:
            text = string.Template(f.read()).substitute(values)
        with open(os.path.join(target, template[: -len(".in")]), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    commands = {"feed": feed, "winget": winget}
    if len(sys.argv) != 7 or sys.argv[1] not in commands:
        sys.exit("\n".join(__doc__.splitlines()[2:4]))
    commands[sys.argv[1]](*sys.argv[2:])
