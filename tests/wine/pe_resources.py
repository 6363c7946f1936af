"""Reads what the Wine tests check in a Windows executable: the PE header fields, the sections,
the imported DLLs, the load configuration, the icon group with its images, the version resource
and the application manifest. Standard library only."""

import re
import struct
import zlib

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24
BASE_RELOCATION_DIRECTORY = 5
LOAD_CONFIG_DIRECTORY = 10
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_REL_BASED_DIR64 = 10

MACHINE_I386 = 0x14C
MACHINE_AMD64 = 0x8664
SUBSYSTEM_WINDOWS_GUI = 2


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe : pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, self.timestamp, self.symbol_table, self.symbol_count, optional_size, _ = (
            struct.unpack_from("<HHIIIHH", data, pe + 4))
        optional = pe + 24
        self.checksum_offset = optional + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_offset)[0]
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x20B:  # PE32+
            self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
            directories = optional + 112
        elif magic == 0x10B:  # PE32
            self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
            directories = optional + 96
        else:
            raise ValueError("unknown optional header")
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        table = optional + optional_size
        self.pe32_plus = magic == 0x20B
        self.image_base = struct.unpack_from(*(("<Q", data, optional + 24) if self.pe32_plus else ("<I", data, optional + 28)))[0]
        self.sections = []
        self.section_names = []
        self.executable = []  # (first, end) RVAs of the sections that hold code
        self.writable = []  # (first, end) RVAs of the sections that may be written
        for i in range(sections):
            name, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            characteristics = struct.unpack_from("<I", data, table + 40 * i + 36)[0]
            self.sections.append((address, max(virtual_size, raw_size), raw_offset))
            self.section_names.append(self.section_name(name))
            if characteristics & IMAGE_SCN_MEM_EXECUTE:
                self.executable.append((address, address + max(virtual_size, raw_size)))
            if characteristics & IMAGE_SCN_MEM_WRITE:
                self.writable.append((address, address + max(virtual_size, raw_size)))

    def computed_checksum(self):
        """The CheckSum that the image's bytes call for: the 16-bit one's-complement sum of its
        words with the field itself taken as zero, plus the file's length."""
        at = self.checksum_offset
        data = bytes(self.data[:at]) + b"\0\0\0\0" + bytes(self.data[at + 4:])
        if len(data) % 2:
            data += b"\0"
        total = sum(struct.unpack("<%dH" % (len(data) // 2), data))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return total + len(self.data)

    def section_name(self, field):
        """A section's name; "/N" names (long names) are offsets into the COFF string table."""
        name = field.rstrip(b"\0").decode("ascii", "replace")
        if name.startswith("/") and name[1:].isdigit() and self.symbol_table:
            strings = self.symbol_table + 18 * self.symbol_count
            start = strings + int(name[1:])
            return self.data[start : self.data.index(b"\0", start)].decode("ascii", "replace")
        return name

    def load_config(self):
        """(size field, DependentLoadFlags or None) of the load configuration, None without one."""
        rva, size = self.directories[LOAD_CONFIG_DIRECTORY]
        if rva == 0 or size == 0:
            return None
        at = self.offset(rva)
        declared = struct.unpack_from("<I", self.data, at)[0]
        # DependentLoadFlags: the WORD at offset 78 of the 64-bit directory.
        flags = struct.unpack_from("<H", self.data, at + 78)[0] if declared >= 80 else None
        return declared, flags

    def security_cookie(self):
        """(cookie RVA, its 64-bit value in the file, whether it lies in a writable section, whether
        a base relocation covers the directory's SecurityCookie field) of a PE32+ image's load
        configuration, None when it names no cookie. SecurityCookie is the address (a VA) at offset
        88 of the 64-bit IMAGE_LOAD_CONFIG_DIRECTORY; the loader gives the cookie a random value
        when it holds the default one."""
        rva, size = self.directories[LOAD_CONFIG_DIRECTORY]
        if not self.pe32_plus or rva == 0 or size < 96:
            return None
        at = self.offset(rva)
        if struct.unpack_from("<I", self.data, at)[0] < 96:
            return None
        address = struct.unpack_from("<Q", self.data, at + 88)[0]
        if address == 0:
            return None
        cookie = address - self.image_base
        value = struct.unpack_from("<Q", self.data, self.offset(cookie))[0]
        writable = any(first <= cookie and cookie + 8 <= end for first, end in self.writable)
        return cookie, value, writable, (rva + 88) in self.relocated()

    def relocated(self):
        """The RVAs of the 64-bit fields that the base relocations adjust."""
        rva, size = self.directories[BASE_RELOCATION_DIRECTORY]
        fields = set()
        if rva == 0:
            return fields
        at, end = self.offset(rva), self.offset(rva) + size
        while at + 8 <= end:
            page, block = struct.unpack_from("<II", self.data, at)
            if block < 8:
                break
            for i in range((block - 8) // 2):
                entry = struct.unpack_from("<H", self.data, at + 8 + 2 * i)[0]
                if entry >> 12 == IMAGE_REL_BASED_DIR64:
                    fields.add(page + (entry & 0xFFF))
            at += block
        return fields

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError("address outside every section: %#x" % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start : self.data.index(b"\0", start)].decode("ascii")

    def delay_imports(self):
        """{DLL name: [(function, slot RVA, stub RVA)]} of the delay-load descriptors in the image, found by
        their contents: mingw's delay-import libraries (dlltool -y) put them into the code and
        leave the delay-import data directory empty, so a reader of the headers never sees them.
        A descriptor (ImgDelayDescr) is eight DWORDs: attributes 1 (addresses are RVAs), the DLL
        name, its module handle, its import address table, its import name table, then three
        that mingw leaves 0. Each address table slot holds, until the first call, the address of
        the stub that loads the DLL; each name table slot the RVA of a hint and a name."""
        found = {}
        slot = 8 if self.pe32_plus else 4
        for match in re.finditer(b"\x01\0\0\0", self.data):
            at = match.start()
            if at % 4 or at + 32 > len(self.data):
                continue
            _, name, module, iat, int_, bound, unload, stamp = struct.unpack_from("<8I", self.data, at)
            if bound or unload or stamp or 0 in (name, module, iat, int_):
                continue
            try:
                dll = self.c_string(name)
                iat_at, int_at = self.offset(iat), self.offset(int_)
            except (ValueError, UnicodeDecodeError):
                continue
            if not re.fullmatch(r"[A-Za-z0-9_.-]+\.dll", dll, re.I):
                continue
            functions = []
            slot_rva = iat
            while True:
                entry = struct.unpack_from("<Q" if self.pe32_plus else "<I", self.data, int_at)[0]
                if entry == 0:
                    break
                stub = struct.unpack_from("<Q" if self.pe32_plus else "<I", self.data, iat_at)[0] - self.image_base
                ordinal = entry >> (63 if self.pe32_plus else 31)
                functions.append(("#%d" % (entry & 0xFFFF) if ordinal else self.c_string(entry + 2), slot_rva, stub))
                int_at += slot
                iat_at += slot
                slot_rva += slot
            found[dll] = functions
        return found

    def in_code(self, rva):
        return any(first <= rva < end for first, end in self.executable)

    def imported_dlls(self):
        rva, size = self.directories[1]
        names = []
        at = self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, at)
            if entry == (0, 0, 0, 0, 0):
                return names
            names.append(self.c_string(entry[3]))
            at += 20

    def resources(self):
        """{(type, id): {language: bytes}} for every resource with numeric type and id."""
        rva, _ = self.directories[2]
        base = self.offset(rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield name, target

        found = {}
        for type_id, type_dir in entries(0):
            for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
                for language, leaf in entries(name_dir & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.setdefault((type_id, name_id), {})[language] = self.data[start : start + size]
        return found

    def resource(self, type_id, name_id):
        languages = self.resources().get((type_id, name_id))
        if not languages:
            return None
        return next(iter(languages.values()))


def icon_group(pe, group_id):
    """[(width, height, bit count, image bytes)] of the icon group `group_id`."""
    group = pe.resource(RT_GROUP_ICON, group_id)
    if group is None:
        return None
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    if kind != 1:
        raise ValueError("not an icon group")
    images = []
    for i in range(count):
        width, height, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        image = pe.resource(RT_ICON, icon_id)
        if image is None or len(image) != size:
            raise ValueError("icon image %d missing or of another size" % icon_id)
        images.append((width or 256, height or 256, bits, image))
    return images


def decode_png(data):
    """(width, height, RGBA rows as bytes) of an 8-bit RGBA or RGB, non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace:
        raise ValueError("unsupported PNG form")
    channels = 4 if color == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                row[x] = (row[x] + predictor) & 0xFF
        rows.append(bytes(row) if channels == 4 else b"".join(bytes(row[i : i + 3]) + b"\xff" for i in range(0, stride, 3)))
        previous = row
    return width, height, b"".join(rows)


def icon_image_rgba(image):
    """(width, height, RGBA rows, top row first) of one icon image: a PNG or a 32-bit DIB."""
    if image[:8] == b"\x89PNG\r\n\x1a\n":
        return decode_png(image)
    header_size, width, double_height, _, bits = struct.unpack_from("<IiiHH", image, 0)
    if bits != 32:
        raise ValueError("only 32-bit icon images are compared")
    height = double_height // 2
    pixels = image[header_size : header_size + width * height * 4]
    rows = []
    for y in range(height - 1, -1, -1):  # a DIB is stored bottom-up
        row = pixels[y * width * 4 : (y + 1) * width * 4]
        rows.append(b"".join(bytes((row[i + 2], row[i + 1], row[i], row[i + 3])) for i in range(0, len(row), 4)))
    return width, height, b"".join(rows)


def version_info(pe):
    """(fixed file info as a dict, {key: value} of every string table) of version resource 1."""
    data = pe.resource(RT_VERSION, 1)
    if data is None:
        return None

    def align(offset):
        return (offset + 3) & ~3

    def block(at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end_key = at + 6
        while data[end_key : end_key + 2] != b"\0\0":
            end_key += 2
        key = data[at + 6 : end_key].decode("utf-16-le")
        value_at = align(end_key + 2)
        value_size = value_length * 2 if kind == 1 else value_length
        value = data[value_at : value_at + value_size]
        children, child = [], align(value_at + value_size)
        while child < at + length:
            children.append(block(child))
            child = align(child + struct.unpack_from("<H", data, child)[0])
        return key, kind, value, children

    key, _, fixed, children = block(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("not a version resource")
    fields = struct.unpack_from("<13I", fixed, 0)
    info = {
        "signature": fields[0],
        "file_version": (fields[2] >> 16, fields[2] & 0xFFFF, fields[3] >> 16, fields[3] & 0xFFFF),
        "product_version": (fields[4] >> 16, fields[4] & 0xFFFF, fields[5] >> 16, fields[5] & 0xFFFF),
        "file_flags": fields[7] & fields[6],
        "file_type": fields[9],
    }
    strings = {}
    for child_key, _, _, tables in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, _, entries in tables:
            for name, _, value, _ in entries:
                strings[name] = value.decode("utf-16-le").rstrip("\0")
    return info, strings
