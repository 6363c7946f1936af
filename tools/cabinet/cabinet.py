#!/usr/bin/env python3
"""Stand-in of the community's cabinet site, for the run command and the tests.

HTTPS on loopback with both worlds' cabinets ("/cabinet/" and "/cabinet/irvena/"), each with its
own sign-in, content from site/<world>/ and the shared site/common/ with the world's values of
site/worlds.json filled in, and commands on standard input that make it misbehave for tests (see
tools/README.md). Ends when standard input closes.
"""

import argparse
import json
import os
import re
import secrets
import sys
import threading
import time
import urllib.parse

# The shared stand-in server, tools/stand_in.py.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import stand_in  # noqa: E402

BODY_LIMIT = 8 * 1024 * 1024
HEAD_LIMIT = 1024 * 1024
PASSWORD = "kavrona"
PROTECTED = {"phone", "phone-data", "stats", "finance", "property", "organization"}
REASONS = {
    200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    303: "See Other", 304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 413: "Content Too Large", 431: "Request Header Fields Too Large",
    500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
}
SITE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
COMMON_DIR = os.path.join(SITE_DIR, "common")
TEXT_SUFFIXES = (".html", ".js", ".css", ".json")
PLACEHOLDER = re.compile(rb"\{\{([a-z_]+)\}\}")


class World:
    def __init__(self, folder, values):
        self.root = values["root"]
        self.name = folder
        # Its own files first, then the shared ones.
        self.folders = [os.path.join(SITE_DIR, folder), COMMON_DIR]
        # Drawn from [A-Za-z0-9_-], the alphabet the launcher's csrf pattern accepts.
        self.csrf = secrets.token_urlsafe(24)
        self.values = {key: value.encode() for key, value in values.items()}
        self.values["csrf"] = self.csrf.encode()
        self.sessions = {}  # session value -> nick

    def fill(self, data):
        """A text file's bytes with this world's values in place of its placeholders."""
        return PLACEHOLDER.sub(lambda match: self.values[match.group(1).decode()], data)


def load_worlds():
    with open(os.path.join(SITE_DIR, "worlds.json"), encoding="utf-8") as handle:
        worlds = [World(folder, values) for folder, values in json.load(handle).items()]
    # The longer root first: "/cabinet/irvena/x" belongs to world 2, not to world 1's "irvena/x".
    return sorted(worlds, key=lambda world: len(world.root), reverse=True)


WORLDS = load_worlds()


def missing_values():
    """Lines naming every placeholder of a text file that a world serving it has no value for."""
    problems = []
    for world in WORLDS:
        for folder in world.folders:
            for directory, _, names in os.walk(folder):
                for name in sorted(n for n in names if n.endswith(TEXT_SUFFIXES)):
                    full = os.path.join(directory, name)
                    with open(full, "rb") as handle:
                        used = {m.decode() for m in PLACEHOLDER.findall(handle.read())}
                    problems += ["%s: {{%s}} has no value for %s" % (full, key, world.name)
                                 for key in sorted(used - world.values.keys())]
    return problems


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.overrides = []  # newest last
        self.log = []

    def take_override(self, method, path):
        with self.lock:
            for override in reversed(self.overrides):
                if override.get("path") != path:
                    continue
                if override.get("method", "any") not in ("any", method):
                    continue
                times = override.get("times")
                if times is not None:
                    override["times"] = times - 1
                    if override["times"] <= 0:
                        self.overrides.remove(override)
                return override
        return None


STATE = State()

# The worlds (folder names) whose phone script is new at each fetch, and how many fetches of it
# there have been.
CHANGING = {"worlds": set(), "fetches": 0, "lock": threading.Lock()}


def changed_script(data):
    """The phone script with the number of this fetch in a comment before it."""
    with CHANGING["lock"]:
        CHANGING["fetches"] += 1
        fetch = CHANGING["fetches"]
    return b"/* fetch %d */\n" % fetch + data


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        path, _, query = target.partition("?")
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body

    def header(self, name):
        for field, value in self.headers:
            if field.lower() == name.lower():
                return value
        return None

    def cookies(self, name):
        values = []
        for field, value in self.headers:
            if field.lower() != "cookie":
                continue
            for pair in value.split(";"):
                key, _, cookie = pair.strip().partition("=")
                if key == name:
                    values.append(cookie)
        return values


class ClientGone(Exception):
    pass


def receive(conn, buffer):
    """`buffer` with the next bytes from conn after it; raises ClientGone once the client closed."""
    chunk = conn.recv(65536)
    if not chunk:
        raise ClientGone()
    return buffer + chunk


def read_request(conn, buffer):
    """Reads one request from conn; returns (request, rest of buffer) or (None, error status)."""
    while b"\r\n\r\n" not in buffer:
        if len(buffer) > HEAD_LIMIT:
            return None, 431
        buffer = receive(conn, buffer)
    head, _, buffer = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        return None, 400
    method, target, _ = parts
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            return None, 400
        headers.append((name.strip(), value.strip()))
    request = Request(method, target, headers, b"")

    if (request.header("Expect") or "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")

    def need(count):
        nonlocal buffer
        while len(buffer) < count:
            buffer = receive(conn, buffer)

    if "chunked" in (request.header("Transfer-Encoding") or "").lower():
        body = bytearray()
        while True:
            while b"\r\n" not in buffer:
                if len(buffer) > 4096:
                    return None, 400
                need(len(buffer) + 1)
            size_line, _, buffer = buffer.partition(b"\r\n")
            try:
                size = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                return None, 400
            if size == 0:
                # Trailer fields end with an empty line.
                while True:
                    while b"\r\n" not in buffer:
                        need(len(buffer) + 1)
                    line, _, buffer = buffer.partition(b"\r\n")
                    if not line:
                        break
                break
            if len(body) + size > BODY_LIMIT:
                return None, 413
            need(size + 2)
            body += buffer[:size]
            buffer = buffer[size + 2:]
        request.body = bytes(body)
    else:
        try:
            length = int(request.header("Content-Length") or "0")
        except ValueError:
            return None, 400
        if length < 0:
            return None, 400
        if length > BODY_LIMIT:
            return None, 413
        need(length)
        request.body = buffer[:length]
        buffer = buffer[length:]
    return request, buffer


def log_request(request):
    entry = {
        "method": request.method,
        "path": request.path,
        "query": request.query,
        "headers": [[name, value] for name, value in request.headers],
        "body_length": len(request.body),
        "body": request.body.decode("utf-8", errors="replace"),
    }
    with STATE.lock:
        STATE.log.append(entry)


def answer_bytes(status, headers, body, keep_alive=True):
    names = {name.lower() for name, _ in headers}
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    lines += ["%s: %s" % (name, value) for name, value in headers]
    if "content-length" not in names and "transfer-encoding" not in names:
        lines.append("Content-Length: %d" % len(body))
    if not keep_alive and "connection" not in names:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", errors="replace"), body


def send(conn, status, headers, body, keep_alive=True):
    head, body = answer_bytes(status, headers, body, keep_alive)
    conn.sendall(head + body)


def send_override(conn, override):
    """Sends an override's answer, misbehaving as told. The connection is closed afterwards."""
    if override.get("head_delay"):
        time.sleep(float(override["head_delay"]))
    if override.get("garbage"):
        conn.sendall(b"\x16\x03\x00garbage, not an HTTP answer\x00\xff\xfe\r\n\r\n")
        return
    if override.get("endless_headers"):
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        number = 0
        while True:
            block = "".join("X-Filler-%d: %s\r\n" % (number + i, "y" * 80) for i in range(100))
            number += 100
            conn.sendall(block.encode())
            time.sleep(0.005)
    if "body_size" in override:
        body = b"x" * int(override["body_size"])
    elif "body_hex" in override:
        body = bytes.fromhex(override["body_hex"])
    else:
        body = override.get("body", "").encode("utf-8")
    headers = override.get("headers", [])
    headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
    head, body = answer_bytes(int(override.get("status", 200)), headers, body, keep_alive=False)
    conn.sendall(head)
    if override.get("body_delay"):
        time.sleep(float(override["body_delay"]))
    drip = float(override.get("drip", 0))
    if drip > 0 and body:
        pieces = max(1, min(len(body), int(drip * 20)))
        size = -(-len(body) // pieces)
        for start in range(0, len(body), size):
            conn.sendall(body[start:start + size])
            time.sleep(drip / pieces)
    else:
        conn.sendall(body)


def content_type(name, data):
    for suffix, kind in ((".html", "text/html; charset=utf-8"),
                         (".js", "application/javascript; charset=utf-8"),
                         (".css", "text/css; charset=utf-8"), (".json", "application/json")):
        if name.endswith(suffix):
            return kind
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    return "application/octet-stream"


def site_file(world, path):
    """The file serving upstream path `path` of `world`, or None."""
    candidates = ["index.html"] if path == "" else [path, path + ".html", path + ".json"]
    for candidate in candidates:
        for folder in world.folders:
            base = os.path.realpath(folder)
            full = os.path.realpath(os.path.join(base, candidate))
            if not full.startswith(base + os.sep) or not os.path.isfile(full):
                continue
            with open(full, "rb") as handle:
                data = handle.read()
            if candidate.endswith(TEXT_SUFFIXES):
                data = world.fill(data)
            return candidate, data
    return None


def page(title, text):
    return ("<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<title>%s</title>\n<body>\n<h1>%s</h1>\n"
            "<p>%s</p>\n</body>\n" % (title, title, text)).encode("utf-8")


def form_value(form, name):
    values = form.get(name)
    return values[0] if values else ""


def cabinet(request):
    """The built-in cabinet: (status, headers, body)."""
    world = next((w for w in WORLDS if request.path.startswith(w.root)), None)
    if world is None:
        return 404, [("Content-Type", "text/plain; charset=utf-8")], b"not found\n"
    path = request.path[len(world.root):]
    signed_in = any(value in world.sessions for value in request.cookies("session"))
    html = [("Content-Type", "text/html; charset=utf-8")]

    if request.method == "POST" and path == "login":
        form = urllib.parse.parse_qs(request.body.decode("utf-8", errors="replace"),
                                     keep_blank_values=True)
        if (secrets.compare_digest(form_value(form, "csrf"), world.csrf)
                and form_value(form, "password") == PASSWORD):
            session = secrets.token_hex(16)
            world.sessions[session] = form_value(form, "nick")
            return 302, [("Location", world.root),
                         ("Set-Cookie", "session=%s; Path=%s; Secure; HttpOnly" %
                          (session, world.root))] + html, page("Вход", "Вход выполнен.")
        return 200, html, page("Вход", "Неверный ник, пароль или код.")
    if request.method == "POST" and path == "logout":
        for value in request.cookies("session"):
            world.sessions.pop(value, None)
        return 302, [("Location", world.root),
                     ("Set-Cookie", "session=; Path=%s; Max-Age=0; "
                      "Expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure; HttpOnly" % world.root)
                     ] + html, page("Выход", "Вы вышли.")
    if path in PROTECTED and not signed_in:
        return 401, html, page("Нужен вход", "Войдите в кабинет.")
    if request.method == "POST" and path == "phone-data":
        json_type = [("Content-Type", "application/json")]
        if not secrets.compare_digest(request.header("X-CSRF-Token") or "", world.csrf):
            return 403, json_type, b'{"ok":false,"error":"csrf"}'
        try:
            data = json.loads(request.body.decode("utf-8")) if request.body else None
        except ValueError:
            return 400, json_type, b'{"ok":false,"error":"json"}'
        return 200, json_type, json.dumps({"ok": True, "got": data}).encode()
    if request.method not in ("GET", "HEAD", "POST"):
        return 405, html, page("Ошибка", "Метод не поддерживается.")

    found = site_file(world, path)
    if found is None:
        return 404, html, page("Не найдено", "Такой страницы нет.")
    name, data = found
    if name == "phone.js" and world.name in CHANGING["worlds"]:
        data = changed_script(data)
    if request.method == "POST":
        # Posts to a page are taken and answered post/redirect/get, as the real site does.
        return 302, [("Location", world.root + path)] + html, page("Готово", "Принято.")
    return 200, [("Content-Type", content_type(name, data))], data


def answer_connection(conn):
    buffer = b""
    while True:
        request, rest = read_request(conn, buffer)
        if request is None:
            send(conn, rest, [("Content-Type", "text/plain")], b"bad request\n", False)
            return
        buffer = rest
        log_request(request)
        override = STATE.take_override(request.method, request.path)
        if override is not None:
            send_override(conn, override)
            return
        status, headers, body = cabinet(request)
        keep_alive = (request.header("Connection") or "").lower() != "close"
        if request.method == "HEAD":
            head, _ = answer_bytes(status, headers + [("Content-Length", str(len(body)))],
                                   b"", keep_alive)
            conn.sendall(head)
        else:
            send(conn, status, headers, body, keep_alive)
        if not keep_alive:
            return


def command(line):
    try:
        message = json.loads(line)
    except ValueError:
        return "error: not JSON"
    name = message.get("cmd")
    if name == "override":
        if "path" not in message:
            return "error: override needs a path"
        headers = message.get("headers", [])
        if not isinstance(headers, dict) and not all(
                isinstance(h, list) and len(h) == 2 for h in headers):
            return "error: headers must be [[name, value], ...] or an object"
        with STATE.lock:
            STATE.overrides.append(message)
        return "ok"
    if name == "clear":
        with STATE.lock:
            STATE.overrides.clear()
        return "ok"
    if name == "log":
        with STATE.lock:
            return json.dumps(STATE.log, ensure_ascii=False)
    if name == "clear_log":
        with STATE.lock:
            STATE.log.clear()
        return "ok"
    return "error: unknown command"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_ca = os.path.join(here, "..", "..", "build", "dev", "test-ca")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=39443, help="0 picks a free port")
    parser.add_argument("--cert", default=os.path.join(default_ca, "server.pem"))
    parser.add_argument("--key", default=os.path.join(default_ca, "server-key.pem"))
    parser.add_argument("--changing-phone-script", action="append", default=[], metavar="WORLD",
                        help="the world (a folder of worlds.json, or all) whose phone.js starts "
                        "with a comment holding the number of the fetch; may be repeated")
    arguments = parser.parse_args()
    names = {world.name for world in WORLDS}
    for name in arguments.changing_phone_script:
        if name != "all" and name not in names:
            sys.exit("--changing-phone-script: no world %s" % name)
        CHANGING["worlds"] |= names if name == "all" else {name}
    problems = missing_values()
    if problems:
        sys.exit("\n".join(problems))

    listener, context = stand_in.listen(arguments.cert, arguments.key, arguments.port, 128,
                                        reuse_address=True)
    # Each answer goes out at once (no_delay): without it the last part of a large answer can wait
    # for the client's delayed acknowledgement (40 ms on Linux).
    stand_in.serve(listener, context, answer_connection, command, no_delay=True,
                   client_errors=(ClientGone,))


if __name__ == "__main__":
    main()
