#!/usr/bin/env python3
"""Finishes a linked PE image: points its load configuration directory at its `_load_config_used`
object, sets its TimeDateStamp and computes its CheckSum again.

    load_config.py <image> <linker map> <timestamp>

GNU ld before 2.42 does not fill that data directory entry by itself, and without it the system's
loader never sees the object (with its DependentLoadFlags). The object's address comes from the
linker's map, since the image itself is stripped of its symbols; its first DWORD is its size.
The timestamp (seconds since 1970, the commit's time in the manner of SOURCE_DATE_EPOCH) replaces
the link time, so that two builds of one commit give the same bytes. The CheckSum is the one
signing tools and the system compute: the 16-bit one's-complement sum of the file's words with
the field itself taken as zero, plus the file's length. Prints the image's final size in bytes."""

import os
import re
import struct
import sys

LOAD_CONFIG_DIRECTORY = 10


def pe_checksum(data, checksum_offset):
    """The PE CheckSum of `data`, whose CheckSum field lies at `checksum_offset`."""
    padded = bytes(data[:checksum_offset]) + b"\0\0\0\0" + bytes(data[checksum_offset + 4:])
    if len(padded) % 2:
        padded += b"\0"
    total = sum(struct.unpack("<%dH" % (len(padded) // 2), padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def main(image_path, map_path, timestamp):
    with open(map_path, encoding="utf-8", errors="replace") as f:
        found = re.findall(r"^\s+0x([0-9a-fA-F]+)\s+_load_config_used\s*$", f.read(), re.M)
    if len(found) != 1:
        sys.exit("%s: no single _load_config_used in the linker map" % map_path)
    address = int(found[0], 16)

    with open(image_path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        sys.exit("%s: not a PE image" % image_path)
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        sys.exit("%s: not a PE32+ image" % image_path)
    image_base = struct.unpack_from("<Q", data, optional + 24)[0]
    rva = address - image_base

    table = optional + optional_size
    offset = None
    for i in range(sections):
        _, virtual_size, section_rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if section_rva <= rva < section_rva + min(virtual_size, raw_size):
            offset = raw_offset + rva - section_rva
    if offset is None:
        sys.exit("%s: _load_config_used at %#x lies in no section's data" % (image_path, address))
    size = struct.unpack_from("<I", data, offset)[0]

    entry = optional + 112 + 8 * LOAD_CONFIG_DIRECTORY
    struct.pack_into("<II", data, entry, rva, size)
    struct.pack_into("<I", data, pe + 8, timestamp)
    checksum_offset = optional + 64
    struct.pack_into("<I", data, checksum_offset, pe_checksum(data, checksum_offset))
    with open(image_path, "wb") as f:
        f.write(data)
    print("%s: %d bytes, load configuration at %#x (%d bytes)" % (os.path.basename(image_path), len(data), rva, size))


if __name__ == "__main__":
    if len(sys.argv) != 4 or not sys.argv[3].isdigit() or int(sys.argv[3]) >= 1 << 32:
        sys.exit(__doc__.splitlines()[3].strip())
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
