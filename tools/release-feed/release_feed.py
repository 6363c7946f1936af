#!/usr/bin/env python3
"""Stand-in of the launcher's release feed, for the update tests.

HTTPS on loopback. Every case lives under its own path, /<case>/feed.json, /<case>/feed.json.sig
and /<case>/release: the feed signed with --signing-key (an Ed25519 key in PEM, signed through
openssl pkeyutl as a packager would), the signature in base64, and the release's bytes (--release).
The cases are listed in CASES. Commands on standard input: "count" answers "count <requests>",
"paths" the requested paths as a JSON array. Ends when standard input closes.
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


def make_files(arguments, port, release):
    """path -> (kind, bytes) for every case."""
    files = {}
    for case, changes in CASES.items():
        url = "https://127.0.0.1:%d/%s/release" % (port, case)
        if changes.get("scheme") == "http":
            url = "http" + url[len("https"):]
        version = changes.get("version", arguments.version)
        if version == "current":
            version = arguments.current
        feed = {
            "version": version,
            "url": url,
            "size": changes.get("size", len(release) + changes.get("size_delta", 0)),
            "sha256": changes.get("sha256", hashlib.sha256(release).hexdigest()),
            "expires": changes.get("expires", "2099-01-01T00:00:00Z"),
        }
        feed.pop(changes.get("drop"), None)
        body = changes.get("body", json.dumps(feed, indent=2).encode())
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


def head(status, length):
    reason = {200: "OK", 404: "Not Found"}[status]
    return ("HTTP/1.1 %d %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (status, reason, length)).encode()


def wait_for_client_to_leave(conn):
    conn.settimeout(1)
    while True:
        try:
            if not conn.recv(1):
                return
        except socket.timeout:
            continue


def answer_connection(conn, files):
    path = read_head(conn)
    if path is None:
        return
    with STATE.lock:
        STATE.paths.append(path)
    kind, body = files.get(path, ("missing", b""))
    if kind == "missing":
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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "..", "build", "dev")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--cert", default=os.path.join(build, "test-ca", "server.pem"))
    parser.add_argument("--key", default=os.path.join(build, "test-ca", "server-key.pem"))
    parser.add_argument("--signing-key", default=os.path.join(build, "update-test-key", "key.pem"))
    parser.add_argument("--release", required=True, help="the file every case's release holds")
    parser.add_argument("--version", default="0.29.0", help="the newer release's version")
    parser.add_argument("--current", default="0.28.0", help="the launcher's own version")
    arguments = parser.parse_args()
    with open(arguments.release, "rb") as handle:
        release = handle.read()

    listener, context = stand_in.listen(arguments.cert, arguments.key, arguments.port, 64)
    files = make_files(arguments, listener.getsockname()[1], release)
    stand_in.serve(listener, context, answer_connection, command, files)


if __name__ == "__main__":
    main()
