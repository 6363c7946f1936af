#!/usr/bin/env python3
"""Sets a PE file's CheckSum to the one its bytes call for, when it is not already:

    pe_checksum.py <image>

A signature leaves the field out of its digest, so a signed file stays signed. Prints what it did."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "platform",
                                "win32"))
from load_config import pe_checksum  # noqa: E402


def main(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe : pe + 4] != b"PE\0\0":
        sys.exit("%s: not a PE image" % path)
    at = pe + 24 + 64
    written = struct.unpack_from("<I", data, at)[0]
    wanted = pe_checksum(data, at)
    if written == wanted:
        return
    struct.pack_into("<I", data, at, wanted)
    with open(path, "wb") as f:
        f.write(data)
    print("%s: PE checksum %#x set (was %#x)" % (os.path.basename(path), wanted, written))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.splitlines()[2].strip())
    main(sys.argv[1])
