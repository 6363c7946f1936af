#!/usr/bin/env python3
"""Stand-in of the launcher's release feed, for the update tests.

HTTPS on loopback. Every case lives under its own path, /<case>/feed.json, /<case>/feed.json.sig
and /<case>/release: the feed signed with --signing-key (an Ed25519 key in PEM, signed through
openssl pkeyutl as a packager would), the signature in base64, and the release's bytes (--release).
A valid feed names the product "kavrona-launcher", the --platform given and an expiry 30 days
after the stand-in's start. The cases are listed in CASES. A plain-HTTP listener on a port of its
own serves the same files, for the cases that redirect to it. Commands on standard input: "count"
answers "count <requests>", "paths" the requested paths as a JSON array. Ends when standard input
closes.
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The shared stand-in server, tools/stand_in.py.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import stand_in  # noqa: E402

FEED_LIMIT = 64 * 1024
RELEASE_LIMIT = 64 * 1024 * 1024
PRODUCT = "kavrona-launcher"
PLATFORMS = ("windows-x64", "linux-x64")
DAY = 24 * 3600

# case -> what differs from a valid feed of a newer release
CASES = {
    "good": {},
    "bad-signature": {"signature": "flipped"},
    "no-signature": {"signature": "missing"},
    "equal": {"version": "current"},
    "older": {"version": "0.0.1"},
    "expired": {"expires": "2020-01-01T00:00:00Z"},
    "bad-expiry": {"expires": "tomorrow"},
    "not-object": {"body": b"[\"0.29.0\"]"},
    "missing-field": {"drop": "sha256"},
    "http-url": {"scheme": "http"},
    "size-over-limit": {"size": RELEASE_LIMIT + 1},
    "wrong-digest": {"sha256": "0" * 64},
    "digest-not-lower-hex": {"sha256": "A" * 64},
    "size-larger": {"size_delta": 1},
    "size-smaller": {"size_delta": -1},
    "cut": {"download": "cut"},
    "download-stalls": {"download": "stall"},
    "download-missing": {"download": "missing"},
    "feed-stalls": {"feed": "stall"},
    "feed-too-large": {"pad": FEED_LIMIT},
    "size-zero": {"size": 0},
    "nul-byte": {"append": b"\0{\"version\": \"0.0.1\"}"},
    "byte-order-mark": {"prepend": b"\xef\xbb\xbf"},
    "bytes-after-object": {"append": b"\n{}"},
    "key-twice": {"twice": ("version", "0.0.1")},
    "key-twice-escaped": {"twice": ("vers\\u0069on", "0.0.1")},
    "version-leading-zero": {"version": "0.029.0"},
    "expiry-too-far": {"expires_in": 401 * DAY},
    "other-product": {"product": "kavrona-game"},
    "other-platform": {"platform": "other"},
    "unknown-platform": {"platform": "linux-x64\nupdate 0.29.0 staged"},
    "no-product": {"drop": "product"},
    "no-platform": {"drop": "platform"},
    # Redirected to the same file on the plain-HTTP listener.
    "feed-redirects-to-http": {"feed": "redirect"},
    "release-redirects-to-http": {"download": "redirect"},
}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.paths = []


STATE = State()


def sign(key, data):
    # OpenSSL 3.0 signs Ed25519 in one shot and needs the input's size: a file, not a pipe.
    with tempfile.NamedTemporaryFile() as feed:
        feed.write(data)
        feed.flush()
        signature = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", feed.name],
            stdout=subprocess.PIPE, check=True).stdout
    return base64.b64encode(signature)


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def make_files(arguments, port, release):
    """path -> (kind, bytes) for every case."""
    files = {}
    started = time.time()
    for case, changes in CASES.items():
        url = "https://127.0.0.1:%d/%s/release" % (port, case)
        if changes.get("scheme") == "http":
            url = "http" + url[len("https"):]
        version = changes.get("version", arguments.version)
        if version == "current":
            version = arguments.current
        platform = changes.get("platform", arguments.platform)
        if platform == "other":
            platform = next(name for name in PLATFORMS if name != arguments.platform)
        feed = {
            "product": changes.get("product", PRODUCT),
            "platform": platform,
            "version": version,
            "url": url,
            "size": changes.get("size", len(release) + changes.get("size_delta", 0)),
            "sha256": changes.get("sha256", hashlib.sha256(release).hexdigest()),
            "expires": changes.get("expires", utc(started + changes.get("expires_in", 30 * DAY))),
        }
        feed.pop(changes.get("drop"), None)
        body = changes.get("body", json.dumps(feed, indent=2).encode())
        if "twice" in changes:
            # The key once more, after the valid fields: a reader that takes the last is misled.
            key, value = changes["twice"]
            body = body[: body.rindex(b"}")] + (',\n  "%s": "%s"\n}' % (key, value)).encode()
        body = changes.get("prepend", b"") + body + changes.get("append", b"")
        if "pad" in changes:
            body += b" " * changes["pad"]
        # "flipped": a valid signature of other bytes
        signed = body + b" " if changes.get("signature") == "flipped" else body
        signature = sign(arguments.signing_key, signed)
        files["/%s/feed.json" % case] = (changes.get("feed", "file"), body)
        if changes.get("signature") != "missing":
            files["/%s/feed.json.sig" % case] = ("file", signature + b"\n")
        if changes.get("download") != "missing":
            files["/%s/release" % case] = (changes.get("download", "file"), release)
    return files


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > 65536:
            return None
        data += piece
    request_line = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
    return request_line[1] if len(request_line) == 3 else None


def head(status, length, location=None):
    reason = {200: "OK", 302: "Found", 404: "Not Found"}[status]
    extra = "Location: %s\r\n" % location if location else ""
    return ("HTTP/1.1 %d %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
            "%sConnection: close\r\n\r\n" % (status, reason, length, extra)).encode()


def wait_for_client_to_leave(conn):
    conn.settimeout(1)
    while True:
        try:
            if not conn.recv(1):
                return
        except socket.timeout:
            continue


def answer_connection(conn, files, plain_port=None):
    """One answer over TLS; over plain HTTP (plain_port None) every file is served as it is."""
    path = read_head(conn)
    if path is None:
        return
    with STATE.lock:
        STATE.paths.append(path)
    kind, body = files.get(path, ("missing", b""))
    if plain_port is None and kind != "missing":
        kind = "file"
    if kind == "redirect":
        conn.sendall(head(302, 0, "http://127.0.0.1:%d%s" % (plain_port, path)))
    elif kind == "missing":
        conn.sendall(head(404, 10) + b"not found\n")
    elif kind == "stall":
        # A feed that never answers; a download that sends its head and nothing more.
        if path.endswith("/release"):
            conn.sendall(head(200, len(body)))
        wait_for_client_to_leave(conn)
    elif kind == "cut":
        conn.sendall(head(200, len(body)) + body[: len(body) // 2])
        time.sleep(0.2)
    else:
        conn.sendall(head(200, len(body)) + body)


def command(line):
    with STATE.lock:
        if line == "count":
            return "count %d" % len(STATE.paths)
        if line == "paths":
            return json.dumps(STATE.paths)
    return "error: unknown command"


def next_minor(version):
    """The version after `version` ("0.28.0" -> "0.29.0")."""
    parts = [int(part) for part in version.split(".")]
    while len(parts) < 3:
        parts.append(0)
    return "%d.%d.0" % (parts[0], parts[1] + 1)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "..", "build", "dev")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--cert", default=os.path.join(build, "test-ca", "server.pem"))
    parser.add_argument("--key", default=os.path.join(build, "test-ca", "server-key.pem"))
    parser.add_argument("--signing-key", default=os.path.join(build, "update-test-key", "key.pem"))
    parser.add_argument("--release", required=True, help="the file every case's release holds")
    parser.add_argument("--version-file", default=os.path.join(build, "version.json"),
                        help="the build's version.json, which names the launcher's own version")
    parser.add_argument("--current",
                        help="the launcher's own version (default: the one --version-file names)")
    parser.add_argument("--version",
                        help="the newer release's version (default: the next minor after --current)")
    parser.add_argument("--platform", default="linux-x64", choices=PLATFORMS,
                        help="the launcher's platform, which a valid feed names")
    arguments = parser.parse_args()
    if arguments.current is None:
        with open(arguments.version_file, encoding="utf-8") as handle:
            arguments.current = json.load(handle)["version"]
    if arguments.version is None:
        arguments.version = next_minor(arguments.current)
    with open(arguments.release, "rb") as handle:
        release = handle.read()

    listener, context = stand_in.listen(arguments.cert, arguments.key, arguments.port, 64)
    files = make_files(arguments, listener.getsockname()[1], release)
    plain = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    plain.bind(("127.0.0.1", 0))
    plain.listen(16)
    threading.Thread(target=serve_plain, args=(plain, files), daemon=True).start()
    stand_in.serve(listener, context, answer_connection, command, files, plain.getsockname()[1])


def serve_plain(listener, files):
    """The plain-HTTP listener: each connection answered on a thread of its own."""
    def one(conn):
        with conn:
            try:
                conn.settimeout(60)
                answer_connection(conn, files)
            except OSError:
                pass

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
