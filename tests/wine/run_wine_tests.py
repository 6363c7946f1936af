#!/usr/bin/env python3
"""The Windows program's tests under Wine.

    run_wine_tests.py --build <windows build directory> [--keep] [--only NAME ...]

Runs the cross-built kavrona-launcher.exe in a fresh Wine prefix (whose user name has Cyrillic
letters and a blank) on an Xvfb display of its own, and checks it from Linux over loopback: the
page server, the single-instance guard, the installation into LocalAppData, the runtime check
with our stand-in WebView2Loader.dll, the 32-bit stand-in launch service, the resources of the
executable, and the window shell against the stand-in loader's fake browser. Every alert is read
back from Wine's relay trace of user32.MessageBoxW (owner, text, caption and style) and from the
copy that the program writes to its standard error, then dismissed with xdotool.

The whole run goes into a private network namespace when the system allows it (unshare -n), so
the fixed port 127.0.0.1:39765 and the game ports belong to these tests alone. Every process
started here is stopped at the end. The last line is "N passed, N failed"; the exit status is 1
when any case failed.
"""

import argparse
import errno
import xml.etree.ElementTree as ElementTree
import fcntl
import glob
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import pe_resources

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
WINE64 = "/usr/lib/wine/wine64"
PORT = 39765
USER = "Тест Пользователь"

PORT_TAKEN = "Закройте другой экземпляр лаунчера. Порт 39765 занят."
INSTALL_FAILED = "Не удалось подготовить игру"
PLACEMENT_FAILED = "Не удалось подготовить WebView2."
NO_RUNTIME = "Установите Microsoft Edge WebView2 Runtime (Evergreen x64) с сайта Microsoft и повторите запуск."
NO_SESSION_DIRECTORY = "Нет доступа к каталогу лаунчера."
SERVICE_NOT_STARTED = "Не удалось запустить компоненты игры."
SERVICE_ENDED = "Служба запуска завершилась до открытия окна. Закройте предыдущую версию и повторите запуск."
TIMED_OUT = "Истекло время ожидания интерфейса. Проверьте запуск лаунчера."
WINDOW_FAILED = "Не удалось создать окно WebView2."
VIEW_LOST = ("Встроенный браузер лаунчера несколько раз аварийно завершился. Перезапустите лаунчер; если "
             "ошибка повторится, переустановите Microsoft Edge WebView2 Runtime.")
ALERTS = [PORT_TAKEN, INSTALL_FAILED, PLACEMENT_FAILED, NO_RUNTIME, NO_SESSION_DIRECTORY,
          SERVICE_NOT_STARTED, SERVICE_ENDED, TIMED_OUT, WINDOW_FAILED, VIEW_LOST]
FORBIDDEN = "Нет доступа\n"
SECURITY_HEADERS = {
    "cache-control": "no-store",
    "referrer-policy": "same-origin",
    "x-content-type-options": "nosniff",
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                               "connect-src 'self'; img-src 'self' data:; frame-ancestors http://127.0.0.1:*; "
                               "form-action 'self'; base-uri 'none'",
}
FRAME = {"Sec-Fetch-Dest": "iframe", "Sec-Fetch-Site": "same-site"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def equal(actual, expected, what):
    if actual != expected:
        raise Failure("%s: expected %r, got %r" % (what, expected, actual))


# ---------------------------------------------------------------------------------------------
# Isolation


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(control, siocgifflags, request))[1]
        fcntl.ioctl(control, siocsifflags, struct.pack("16sH14s", b"lo", flags | iff_up, b""))


def isolate(argv, script=__file__):
    """Runs the rest of `script` in a private network namespace when possible; returns a note on
    the way."""
    if os.environ.get("KV_WINE_TESTS_ISOLATED") == "1":
        bring_loopback_up()
        return "private network namespace"
    if shutil.which("unshare"):
        for flags in (["-n"], ["-r", "-n"]):
            if subprocess.run(["unshare", *flags, "true"], stderr=subprocess.DEVNULL).returncode == 0:
                os.environ["KV_WINE_TESTS_ISOLATED"] = "1"
                os.execvp("unshare", ["unshare", *flags, sys.executable, os.path.abspath(script), *argv])
    return "shared network (no unshare): port %d must be free" % PORT


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_until(predicate, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Wine's trace of MessageBoxW

RELAY_CALL = re.compile(
    r'Call user32\.MessageBoxW\(([0-9a-f]+),[0-9a-f]+ (L"(?:[^"\\]|\\.)*"(?:\.\.\.)?),([0-9a-f]+)'
    r'(?: L"(?:[^"\\]|\\.)*"(?:\.\.\.)?)?,([0-9a-f]+)\)')


def decode_wine_string(quoted):
    """The text of a Wine debug string L"..." (\\XXXX are UTF-16 code units); (text, truncated)."""
    truncated = quoted.endswith("...")
    body = quoted[2:-4] if truncated else quoted[2:-1]
    units = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\":
            following = body[i + 1]
            if re.match(r"[0-9a-fA-F]{4}", body[i + 1 : i + 5]):
                units.append(int(body[i + 1 : i + 5], 16))
                i += 5
                continue
            units.append(ord({"n": "\n", "r": "\r", "t": "\t"}.get(following, following)))
            i += 2
            continue
        units.append(ord(c))
        i += 1
    raw = b"".join(struct.pack("<H", unit) for unit in units)
    return raw.decode("utf-16-le", errors="surrogatepass"), truncated


class Alert:
    def __init__(self, owner, text, truncated, caption, style):
        self.owner, self.text, self.truncated, self.caption, self.style = owner, text, truncated, caption, style

    def matches(self, expected):
        return self.text == expected or (self.truncated and len(self.text) >= 20 and expected.startswith(self.text))


def message_boxes(log):
    boxes = []
    for match in RELAY_CALL.finditer(log.decode("ascii", errors="replace")):
        text, truncated = decode_wine_string(match.group(2))
        boxes.append(Alert(int(match.group(1), 16), text, truncated, int(match.group(3), 16), int(match.group(4), 16)))
    return boxes


# ---------------------------------------------------------------------------------------------
# The Wine session: display, prefix, stand-ins


class Session:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.exe = os.path.join(build, "src", "startup", "kavrona-launcher.exe")
        self.service_image = os.path.join(build, "payloads", "launch-service-i686", "launch-service",
                                          "kv-launch-service.exe")
        self.loader_image = os.path.join(build, "payloads", "loader-standin", "kv-loader-standin.dll")
        self.license_text = os.path.join(SOURCE, "payloads", "loader-license.txt")
        self.processes = []
        self.runs = 0
        self.display = None
        self.local_app_data = os.path.join(self.prefix, "drive_c", "users", USER, "AppData", "Local")
        # The project's version and platform, as the build wrote them beside its generated headers.
        with open(os.path.join(build, "version.json"), encoding="utf-8") as version:
            built = json.load(version)
        self.version = built["version"]
        self.platform = built["platform"]
        self.release = os.path.join(self.local_app_data, "KavronaRP", "Releases", self.version)
        self.windows_local_app_data = "C:\\users\\%s\\AppData\\Local" % USER
        # The WebView2 minimum of the browser baseline, which the launcher is built with.
        with open(os.path.join(SOURCE, ".browserslistrc"), encoding="utf-8") as baseline:
            self.browser_minimum = int(re.search(r"^Edge >= ([0-9]+)$", baseline.read(), re.M).group(1))

    # The environment of every Wine process of this session.
    def environment(self, extra=None):
        environment = dict(os.environ)
        for name in ("KV_STANDIN_LOADER", "KV_STANDIN_LOADER_RECORD", "KV_STANDIN_RUNTIME_VERSION", "KV_STANDIN_SERVICE",
                     "WINEDEBUG", "LOCALAPPDATA"):
            environment.pop(name, None)
        environment.update({
            "WINEPREFIX": self.prefix,
            "WINELOADER": WINE64,
            "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono or Gecko installer dialogs
            "WINEDEBUG": "-all",
            "DISPLAY": self.display,
            "USER": USER,  # Wine names the profile directory after it
            "USERNAME": USER,
            "LOGNAME": USER,
        })
        environment.update(extra or {})
        return environment

    def start_display(self):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1366x768x24", "-nolisten", "tcp"],
                                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()
        check(number.isdigit(), "Xvfb did not announce a display")
        self.display = ":" + number

    def create_prefix(self):
        subprocess.run([WINE64, "wineboot", "-i"], env=self.environment(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=240)
        # The relay trace shows the four arguments of every MessageBoxW call, and nothing else.
        subprocess.run([WINE64, "reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                        "/d", "user32.MessageBoxW", "/f"], env=self.environment(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)
        check(os.path.isdir(self.local_app_data), "the prefix has no LocalAppData for %s" % USER)

    def start_stand_in(self, script, arguments):
        process = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tools", script), *arguments],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(process)
        line = process.stdout.readline()
        check(line.startswith("listening "), "%s did not start: %r" % (script, line))
        return [int(port) for port in line.split()[1:]]

    def start(self, extra=None, name=None, exe=None):
        self.runs += 1
        return LauncherRun(self, extra or {}, "%02d-%s" % (self.runs, name or "run"), exe or self.exe)

    def start_held_at_runtime_alert(self, name):
        """A run without the fake loader, held at its first alert (no runtime) until it is
        dismissed; its page server serves meanwhile."""
        run = self.start(name=name)
        box = run.wait_for_box()
        check(box is not None and box.matches(NO_RUNTIME), "expected the runtime alert first")
        return run

    def launch_services(self):
        """Unix pids of this prefix's running launch service processes."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if b"Kavrona RP Windows.exe" not in f.read():
                        continue
                # Only a Wine process of this prefix is ours (other prefixes may run the same file).
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environment = f.read().split(b"\0")
            except OSError:
                continue
            if ("WINEPREFIX=" + self.prefix).encode() in environment:
                found.append(int(entry))
        return found

    def stop_launch_services(self):
        for pid in self.launch_services():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        wait_until(lambda: not self.launch_services(), 10)

    def close(self):
        try:
            subprocess.run([WINE64.replace("wine64", "wineserver"), "-k"], env=self.environment(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        except Exception:
            pass
        for process in reversed(self.processes):
            if process.stdin:
                process.stdin.close()  # the stand-ins end when their input closes
            else:
                process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()


class LauncherRun:
    """One start of kavrona-launcher.exe, its relay trace and standard error in a log file."""

    def __init__(self, session, extra, name, exe):
        self.session = session
        self.log_path = os.path.join(session.work, name + ".log")
        environment = session.environment(extra)
        environment["WINEDEBUG"] = "-all,+relay"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([WINE64, exe], env=environment, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log, cwd=session.work)
        self.dismissed = []

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def boxes(self):
        return message_boxes(self.log())

    def box_window(self):
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^Error$"],
                               env=self.session.environment(), capture_output=True, text=True).stdout.split()
        return found[0] if found else None

    def wait_for_box(self, timeout=60):
        """Waits until the program shows a message box; returns its alert, None when it ended."""
        window = wait_until(lambda: self.box_window() or self.process.poll() is not None, timeout)
        if window is True or window is None:
            return None
        boxes = wait_until(lambda: self.boxes()[len(self.dismissed):], 5)
        check(boxes, "a box is shown but no MessageBoxW call was traced")
        self.window = window
        return boxes[0]

    def window_exists(self, window):
        return window in subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^Error$"],
                                        env=self.session.environment(), capture_output=True, text=True).stdout.split()

    def dismiss(self):
        """Presses Return in the open box (its one button) until the box is gone."""
        environment = self.session.environment()
        for _ in range(5):
            subprocess.run(["xdotool", "windowfocus", self.window], env=environment, stderr=subprocess.DEVNULL)
            subprocess.run(["xdotool", "key", "--window", self.window, "Return"], env=environment,
                           stderr=subprocess.DEVNULL)
            if wait_until(lambda: not self.window_exists(self.window), 3):
                break
        self.dismissed.append(self.window)

    def alert(self, expected, timeout=60):
        """Waits for the one alert of this run, checks it is `expected` and dismisses it."""
        box = self.wait_for_box(timeout)
        check(box is not None, "no alert; exit status %r; expected %r" % (self.process.returncode, expected))
        check(box.matches(expected), "alert %r, expected %r" % (box.text, expected))
        equal((box.owner, box.caption, box.style), (0, 0, 16), "MessageBoxW owner, caption and style")
        check((expected + "\n").encode() in self.log(), "the alert's text is not on standard error")
        return box

    def dismiss_and_finish(self, timeout=60):
        self.dismiss()
        return self.finish(timeout)

    def finish(self, timeout=60):
        """Waits for the end; every further box fails the run. Returns the exit status."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                self.process.kill()
                raise Failure("the program did not end")
            further = self.boxes()[len(self.dismissed):]
            if further and self.box_window():
                self.window = self.box_window()
                self.dismiss()
                raise Failure("a further alert: %r" % [box.text for box in further])
            time.sleep(0.2)
        further = self.boxes()[len(self.dismissed):]
        check(not further, "a further alert: %r" % [box.text for box in further])
        return self.process.returncode


# ---------------------------------------------------------------------------------------------
# Helpers on files and HTTP


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(directory):
    """Name to (kind, size, mtime, inode) of each entry of `directory`."""
    entries = {}
    if not os.path.isdir(directory):
        return entries
    for name in os.listdir(directory):
        status = os.lstat(os.path.join(directory, name))
        entries[name] = (status.st_mode >> 12, status.st_size, status.st_mtime_ns, status.st_ino)
    return entries


def leftovers(directory):
    return sorted(name for name in os.listdir(directory)
                  if name.startswith("tmp") or name.startswith("install-") or name.startswith("session-"))


def get(path, headers=None, method="GET", host="127.0.0.1:%d" % PORT, port=PORT):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not None:
            connection.putheader("Host", host)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        connection.close()


# ---------------------------------------------------------------------------------------------
# The cases. Each takes the session; a Failure or any other exception fails it.

CASES = []


def case(function):
    CASES.append(function)
    return function


@case
def platform_layer(session):
    """The Win32 platform layer on its own: kv-platform-probe.exe, one result per check."""
    probe = os.path.join(session.build, "tests", "wine", "kv-platform-probe.exe")
    work = os.path.join(session.prefix, "drive_c", "kv-probe")
    os.makedirs(work, exist_ok=True)
    loader = "Z:" + session.loader_image.replace("/", "\\")
    finished = subprocess.run([WINE64, probe, "C:\\kv-probe", loader], env=session.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
    lines = finished.stdout.decode("utf-8", "replace").splitlines()
    results = []
    for line in lines:
        verdict, _, rest = line.partition(" ")
        name, _, detail = rest.partition(": ")
        if verdict in ("ok", "fail"):
            results.append((name, None if verdict == "ok" else detail))
    check(len(results) >= 14, "the probe ran %d checks (status %d): %r" % (len(results), finished.returncode, lines))
    shutil.rmtree(work, ignore_errors=True)
    return results


@case
def executable_resources(session):
    """Static x64 GUI program with icon 1 from assets/icon.png and the project's version."""
    pe = pe_resources.PeFile(read(session.exe))
    equal(pe.machine, pe_resources.MACHINE_AMD64, "machine")
    equal(pe.subsystem, pe_resources.SUBSYSTEM_WINDOWS_GUI, "subsystem")
    system = {"kernel32.dll", "user32.dll", "advapi32.dll", "bcrypt.dll", "crypt32.dll", "ole32.dll",
              "ws2_32.dll", "msvcrt.dll", "shell32.dll", "secur32.dll", "mswsock.dll"}
    foreign = [name for name in pe.imported_dlls() if name.lower() not in system]
    equal(foreign, [], "DLLs that would have to lie beside the program")

    images = pe_resources.icon_group(pe, 1)
    check(images, "no icon group 1")
    sizes = sorted(width for width, _, _, _ in images)
    for wanted in (16, 32, 48, 256):
        check(wanted in sizes, "icon 1 has no %d-pixel image (has %r)" % (wanted, sizes))
    largest = next(image for width, _, _, image in images if width == 256)
    check(largest[:8] == b"\x89PNG\r\n\x1a\n", "the 256-pixel icon image is no PNG (%d bytes)" % len(largest))
    width, height, icon = pe_resources.icon_image_rgba(largest)
    png_width, png_height, png = pe_resources.decode_png(read(os.path.join(SOURCE, "assets", "icon.png")))
    equal((width, height), (png_width, png_height), "size of the largest icon image")
    differing = sum(1 for i in range(0, len(png), 4)
                    if png[i + 3] != icon[i + 3] or (png[i + 3] and png[i:i + 3] != icon[i:i + 3]))
    equal(differing, 0, "pixels of the 256-pixel icon image that differ from assets/icon.png")

    version = pe_resources.version_info(pe)
    check(version, "no version resource")
    fixed, strings = version
    equal(fixed["signature"], 0xFEEF04BD, "VS_FIXEDFILEINFO signature")
    four = tuple(int(part) for part in session.version.split(".")) + (0,)
    equal(fixed["file_version"], four, "file version")
    equal(fixed["product_version"], four, "product version")
    equal(strings.get("FileVersion"), session.version + ".0", "FileVersion string")
    equal(strings.get("ProductVersion"), session.version + ".0", "ProductVersion string")
    equal(strings.get("ProductName"), "Каврона RP", "ProductName string")
    comments = strings.get("Comments", "")
    check("заменители" in comments and "служба запуска" in comments and "WebView2Loader.dll" in comments,
          "Comments do not say that this build carries our stand-ins: %r" % comments)


@case
def first_start_installs_then_runtime_alert(session):
    """Fresh prefix: service, loader and licence placed; no runtime -> the runtime alert."""
    check(not os.path.exists(session.release), "the release directory exists before the first start")
    run = session.start(name="first-start")
    run.alert(NO_RUNTIME)
    equal(sha256(os.path.join(session.release, "Kavrona RP Windows.exe")), sha256(session.service_image),
          "digest of the installed launch service")
    equal(read(os.path.join(session.release, "WebView2Loader.dll")), read(session.loader_image), "placed loader")
    equal(read(os.path.join(session.release, "WebView2-LICENSE.txt")), read(session.license_text), "placed licence")
    equal(leftovers(session.release), [], "temporary files or session directories")
    installed = pe_resources.PeFile(read(os.path.join(session.release, "Kavrona RP Windows.exe")))
    equal(installed.machine, pe_resources.MACHINE_I386, "machine of the installed launch service")
    equal(run.dismiss_and_finish(), 0, "exit status")


@case
def page_server_while_an_alert_is_open(session):
    """The page server's access rules and frame redirect, over loopback, while the box is open."""
    run = session.start_held_at_runtime_alert("page-server")
    try:
        status, headers, body = get("/1/friends/", FRAME)
        equal(status, 303, "frame redirect status")
        location = headers.get("location", "")
        check(re.fullmatch(r"/1/friends/[0-9a-f]{48}/", location), "frame redirect Location %r" % location)
        token1 = location.split("/")[3]
        for name, value in SECURITY_HEADERS.items():
            equal(headers.get(name), value, "redirect header " + name)
        equal(body, ('<a href="%s">See Other</a>.\n\n' % location).encode(), "redirect body")

        status, headers, _ = get("/2/rating/?retry=1", FRAME)
        equal(status, 303, "world 2 frame redirect")
        token2 = headers["location"].split("/")[3]
        check(re.fullmatch(r"/2/rating/[0-9a-f]{48}/", headers["location"]) and token2 != token1,
              "world 2 redirect %r (without the query, with its own token)" % headers["location"])

        refused = [
            ("same-origin frame", "GET", "/1/home/", {"Sec-Fetch-Dest": "iframe", "Sec-Fetch-Site": "same-origin"}, None),
            ("no Sec-Fetch-Dest", "GET", "/1/home/", {"Sec-Fetch-Site": "same-site"}, None),
            ("frame POST", "POST", "/1/home/", FRAME, None),
            ("Host localhost", "GET", "/1/friends/%s/" % token1, {}, "localhost:%d" % PORT),
            ("Host without port", "GET", "/1/friends/%s/" % token1, {}, "127.0.0.1"),
            ("no closing slash", "GET", "/1/friends/%s" % token1, {}, None),
            ("upper-case token", "GET", "/1/friends/%s/" % token1.upper(), {}, None),
            ("world 1 token under /2/", "GET", "/2/friends/%s/" % token1, {}, None),
            ("unknown app", "GET", "/1/settings/%s/" % token1, {}, None),
            ("three segments", "GET", "/1/home", {}, None),
        ]
        for what, method, path, request_headers, host in refused:
            status, headers, body = get(path, request_headers, method=method,
                                        host=host if host else "127.0.0.1:%d" % PORT)
            equal((status, body.decode("utf-8", "replace")), (403, FORBIDDEN), what)
            equal(headers.get("content-type"), "text/plain; charset=utf-8", what + ": Content-Type")
            for name, value in SECURITY_HEADERS.items():
                equal(headers.get(name), value, what + ": " + name)

        status, _, body = get("/favicon.ico")
        equal((status, body), (404, b"404 page not found\n"), "path outside both worlds")
        status, headers, _ = get("/2?x=1")
        equal((status, headers.get("location")), (301, "/2/?x=1"), "/2 redirect")

        status, headers, body = get("/1/friends/%s/" % token1)
        equal(status, 200, "friends page status")
        equal(headers.get("content-type"), "text/html; charset=utf-8", "friends page type")
        check("Мои друзья".encode() in body, "the friends page lacks its heading")
        # Both game servers are the stand-ins of tools/ on 127.0.0.1:7777 and 7778 (UDP).
        status, headers, body = get("/2/friends/%s/online" % token2)
        equal((status, headers.get("content-type")), (200, "application/json"), "online answer")
        equal(json.loads(body), [["alpha_1", "beta"], []], "online answer from both game servers")
        # The home app's root comes from the stand-in cabinet site over HTTPS (Schannel).
        status, headers, body = get("/1/home/%s/" % token1)
        equal(status, 200, "home app root through the cabinet site")
        check("Тальмар".encode() in body, "the home app root does not name its world")
    finally:
        equal(run.dismiss_and_finish(), 0, "exit status")


def proc_status(pid, field):
    """A number from /proc/<pid>/status ("Threads", "VmRSS" in kB)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def launcher_process(run):
    """The Linux process that runs the launcher's Windows process."""
    name = os.path.basename(run.session.exe).lower().encode()
    for pid in [run.process.pid] + sorted(int(p) for p in os.listdir("/proc") if p.isdigit()):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if name in f.read().lower():
                    return pid
        except OSError:
            continue
    return None


def kept_alive_connection():
    """A connection to the page server that has had one answer and stays open."""
    connection = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    connection.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT)
    reply = b""
    while not reply.endswith(b"404 page not found\n"):
        chunk = connection.recv(4096)
        check(chunk, "the page server closed a kept-alive connection")
        reply += chunk
    return connection


@case
def idle_connections_cost_few_threads(session):
    """2,000 idle kept-alive connections add at most 64 threads and 32 MB to the launcher."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096 <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
    run = session.start_held_at_runtime_alert("idle-connections")
    held = []
    try:
        pid = launcher_process(run)
        check(pid is not None, "no process runs the launcher")
        held.append(kept_alive_connection())
        time.sleep(0.5)
        threads, rss = proc_status(pid, "Threads"), proc_status(pid, "VmRSS")
        for _ in range(2000):
            held.append(kept_alive_connection())
        time.sleep(0.5)
        more_threads = proc_status(pid, "Threads") - threads
        more_rss = proc_status(pid, "VmRSS") - rss
        print("idle connections under Wine: +%d threads, +%.1f MB" % (more_threads, more_rss / 1024.0),
              flush=True)
        check(more_threads <= 64, "2,000 idle connections took %d threads" % more_threads)
        check(more_rss <= 32 * 1024, "2,000 idle connections took %.1f MB" % (more_rss / 1024.0))
        status, _, body = get("/favicon.ico")
        equal((status, body), (404, b"404 page not found\n"), "a new request while they are open")
    finally:
        for connection in held:
            connection.close()
        equal(run.dismiss_and_finish(), 0, "exit status")


@case
def second_instance_gets_the_port_alert(session):
    """A second start while the first holds the port: port alert, status 0, nothing touched."""
    first = session.start(name="holder")
    check(first.wait_for_box() is not None, "the first instance shows no alert")
    before = snapshot(session.release)
    try:
        second = session.start(name="second")
        second.alert(PORT_TAKEN)
        equal(second.dismiss_and_finish(), 0, "exit status of the second instance")
        equal(snapshot(session.release), before, "release directory after the second instance")
        # Neither can a Linux program take the address from the running instance.
        with socket.socket() as intruder:
            intruder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                intruder.bind(("127.0.0.1", PORT))
                raise Failure("a socket with SO_REUSEADDR could bind the launcher's port")
            except OSError as error:
                equal(error.errno, errno.EADDRINUSE, "bind error of the intruder")
    finally:
        equal(first.dismiss_and_finish(), 0, "exit status of the first instance")


@case
def another_program_on_the_port(session):
    """Any other holder of 127.0.0.1:39765 gives the same alert, and nothing is touched."""
    check(wait_until(lambda: port_free(PORT), 30), "port %d stays taken" % PORT)
    before = snapshot(session.release)
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", PORT))
        holder.listen()
        run = session.start(name="foreign-holder")
        run.alert(PORT_TAKEN)
        equal(run.dismiss_and_finish(), 0, "exit status")
    equal(snapshot(session.release), before, "release directory")


@case
def identical_files_left_untouched(session):
    """A current launch service, loader and licence are not written again."""
    before = snapshot(session.release)
    run = session.start(name="unchanged")
    run.alert(NO_RUNTIME)
    equal(run.dismiss_and_finish(), 0, "exit status")
    after = snapshot(session.release)
    for name in ("Kavrona RP Windows.exe", "WebView2Loader.dll", "WebView2-LICENSE.txt"):
        equal(after.get(name), before.get(name), name + " (kind, size, mtime, inode)")
    equal(leftovers(session.release), [], "temporary files")


@case
def changed_launch_service_replaced(session):
    """Missing, shorter, longer or different: replaced, no "tmp" file left."""
    target = os.path.join(session.release, "Kavrona RP Windows.exe")
    image = read(session.service_image)
    variants = [
        ("missing", None),
        ("shorter", image[:-1]),
        ("longer", image + b"\0"),
        ("different", image[:1000] + bytes([image[1000] ^ 1]) + image[1001:]),
    ]
    for what, content in variants:
        if content is None:
            os.remove(target)
        else:
            with open(target, "wb") as f:
                f.write(content)
        run = session.start(name="replace-" + what)
        run.alert(NO_RUNTIME)
        equal(run.dismiss_and_finish(), 0, what + ": exit status")
        equal(sha256(target), sha256(session.service_image), what + ": digest after the start")
        equal(leftovers(session.release), [], what + ": temporary files")


@case
def deleted_licence_placed_again(session):
    """The licence is written again; the loader beside it is left as it is."""
    os.remove(os.path.join(session.release, "WebView2-LICENSE.txt"))
    before = snapshot(session.release)
    run = session.start(name="licence")
    run.alert(NO_RUNTIME)
    equal(run.dismiss_and_finish(), 0, "exit status")
    equal(read(os.path.join(session.release, "WebView2-LICENSE.txt")), read(session.license_text), "licence")
    equal(snapshot(session.release)["WebView2Loader.dll"], before["WebView2Loader.dll"], "loader untouched")
    equal(leftovers(session.release), [], "temporary files")


@case
def failed_rename_keeps_the_old_file(session):
    """A launch service path that cannot be replaced: the install alert, no "tmp" file left."""
    target = os.path.join(session.release, "Kavrona RP Windows.exe")
    os.remove(target)
    os.mkdir(target)  # a directory: the rename over it fails
    try:
        run = session.start(name="rename-fails")
        run.alert(INSTALL_FAILED)
        equal(run.dismiss_and_finish(), 0, "exit status")
        check(os.path.isdir(target), "the old entry was replaced")
        equal(leftovers(session.release), [], "temporary files")
    finally:
        os.rmdir(target)
        shutil.copyfile(session.service_image, target)


@case
def empty_runtime_version(session):
    """A loader that reports success with an empty version: the runtime alert."""
    run = session.start({"KV_STANDIN_LOADER": "empty-version"}, name="empty-version")
    run.alert(NO_RUNTIME)
    equal(run.dismiss_and_finish(), 0, "exit status")
    equal(leftovers(session.release), [], "session directories")


def window_creation_fails(session, mode):
    record = os.path.join(session.work, "loader-%s.txt" % mode)
    windows_record = "Z:" + record.replace("/", "\\")
    session.stop_launch_services()
    run = session.start({"KV_STANDIN_LOADER": mode, "KV_STANDIN_LOADER_RECORD": windows_record},
                        name="window-" + mode)
    try:
        box = run.wait_for_box(timeout=120)
        check(box is not None, "no alert; exit status %r" % run.process.returncode)
        check(box.matches(WINDOW_FAILED), "alert %r, expected %r" % (box.text, WINDOW_FAILED))
        equal((box.owner, box.caption, box.style), (0, 0, 16), "MessageBoxW owner, caption and style")
        # The window alert comes only after the handshake with the running 32-bit stand-in.
        services = session.launch_services()
        equal(len(services), 1, "running launch services")
        with open("/proc/%d/exe" % services[0], "rb") as loader:
            equal(loader.read(5)[4], 1, "ELF class of the launch service's Wine loader (1: 32-bit)")
        sessions = [name for name in os.listdir(session.release) if name.startswith("session-")]
        equal(len(sessions), 1, "session directories while the alert is open")
        check(re.fullmatch(r"session-[0-9]+", sessions[0]), "session directory name %r" % sessions[0])
        equal(os.listdir(os.path.join(session.release, sessions[0])), [],
              "session directory content (the channel file is deleted once read)")
        with open(record, encoding="utf-8") as f:
            calls = f.read().splitlines()
        profile = session.windows_local_app_data + "\\KavronaRP\\WindowProfile"
        equal(calls, ["version", "environment browser=null user-data=%s options=null" % profile], "loader calls")
    finally:
        equal(run.dismiss_and_finish(), 0, "exit status")
    equal(leftovers(session.release), [], "session directory after the end")
    session.stop_launch_services()


@case
def window_alert_when_environment_creation_fails_later(session):
    """Runtime reported, environment completes with a failure: service, handshake, window alert."""
    window_creation_fails(session, "fail-environment")


@case
def window_alert_when_environment_creation_fails_at_once(session):
    """Runtime reported, environment creation refused at once: the same."""
    window_creation_fails(session, "fail-environment-now")


# The stand-in loader's "view" modes complete the environment with a fake browser whose objects
# record every call of the window shell (payloads/loader-standin/fake_view.cpp); a call into a
# slot the shell has no business with is recorded as "unexpected ...". There is no WebView2
# runtime here, so these runs check the shell's COM declarations, handlers and window instead.

INTERFACE_URL = re.compile(r"http://127[.]0[.]0[.]1:[1-9][0-9]{0,4}/[a-f0-9]{32}/(#[0-9]{1,5}-[0-9a-f]{48})?")
FAKE_OBJECTS = ("environment", "controller", "web-view", "settings")


def start_with_fake_browser(session, mode):
    record = os.path.join(session.work, "loader-%s.txt" % mode)
    session.stop_launch_services()
    run = session.start({"KV_STANDIN_LOADER": mode, "KV_STANDIN_LOADER_RECORD": "Z:" + record.replace("/", "\\")},
                        name="window-" + mode)
    return run, record


def recorded_calls(record):
    with open(record, encoding="utf-8") as f:
        calls = f.read().splitlines()
    equal([line for line in calls if line.startswith("unexpected") or line.endswith("too often")], [],
          "calls into slots the shell must not use, or releases beyond the count")
    return calls


def launcher_windows(run):
    return subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.process.pid), "--name", "^Каврона RP$"],
                          env=run.session.environment(), capture_output=True, text=True).stdout.split()


def run_shown_window(session):
    """One run through the fake browser's "view": the window must appear under its title, and the
    run must end with status 0 once the fake has closed it. Returns the fake's record."""
    run, record = start_with_fake_browser(session, "view")
    try:
        # The fake closes the window 1.5 s after the navigation; until then it is on the display.
        shown = wait_until(lambda: launcher_windows(run) or run.process.poll() is not None, 120, 0.1)
        check(shown is not True and shown, "the window never appeared under its title")
    finally:
        equal(run.finish(), 0, "exit status (no alert)")
    return record


@case
def window_with_a_fake_browser(session):
    """The whole window path: handshake, window, view, navigation, sizing, focus and the close."""
    record = run_shown_window(session)
    equal(leftovers(session.release), [], "session directory after the window has closed")
    session.stop_launch_services()

    calls = recorded_calls(record)
    profile = session.windows_local_app_data + "\\KavronaRP\\WindowProfile"
    equal(calls[:2], ["version", "environment browser=null user-data=%s options=null" % profile], "loader calls")
    navigations = [line for line in calls if line.startswith("navigate ")]
    equal(len(navigations), 1, "navigations")
    url = navigations[0][len("navigate "):]
    check(INTERFACE_URL.fullmatch(url), "navigated to %r, not the reported interface URL" % url)

    def after(line, expected):
        check(line in calls, "no %r in %r" % (line, calls))
        check(expected in calls[calls.index(line) + 1:], "no %r after %r in %r" % (expected, line, calls))

    # Everything up to the navigation happens in this order; the geometry is that of a
    # 1366 x 768 screen: 1276 x 678, 45 pixels from each edge.
    creation = ["apartment single", "environment-handler ok", "window 45 45 1276 678 screen 1366 768",
                "window-style overlapped=y visible=y icon=y small-icon=y", "controller-handler ok",
                "dev-tools 0", "context-menus 0", "process-failed-handler ok"]
    equal([line for line in calls if line in creation], creation, "creation steps in order")
    bounds = [line for line in calls if line.startswith("bounds ")]
    check(bounds and all(re.fullmatch(r"bounds 0 0 [0-9]+ [0-9]+ client", line) for line in bounds),
          "bounds that do not fill the client area: %r" % bounds)
    check(any(line.startswith("bounds ") for line in calls[:calls.index(navigations[0])]),
          "the view was not sized before the navigation")
    check("focus 0" in calls[:calls.index(navigations[0])], "no focus into the view on the first activation")
    after(navigations[0], "title Каврона RP")
    after("title Каврона RP", "min-track 640 480")
    after("min-track 640 480", "shrunk 640 480")
    resized = calls.index("resized 900 700")
    check(calls[resized - 1].startswith("bounds ") and calls[resized - 1] != bounds[0],
          "the view did not follow the resize: %r" % calls[resized - 2:resized + 1])
    after("reactivated", "focus 0")
    after("closing", "close")
    for name in FAKE_OBJECTS:
        equal(calls.count(name + " released"), 1, "final releases of the fake " + name)
    equal(sorted(calls[calls.index("closing") + 1:]),
          sorted(["process-failed-handler removed ok", "web-view released", "close", "controller released",
                  "environment released"]),
          "what the close did")


@case
def window_alert_when_no_controller_comes(session):
    """Controller creation completes without a controller: the window goes, the alert stays up."""
    run, record = start_with_fake_browser(session, "view-no-controller")
    try:
        box = run.wait_for_box(timeout=120)
        check(box is not None, "no alert; exit status %r" % run.process.returncode)
        check(box.matches(WINDOW_FAILED), "alert %r, expected %r" % (box.text, WINDOW_FAILED))
        # A quit message left behind by the destroyed window would end the box at once.
        time.sleep(2)
        check(run.process.poll() is None and run.box_window(), "the alert went away by itself")
        equal(launcher_windows(run), [], "launcher windows while the alert is open")
    finally:
        equal(run.dismiss_and_finish(), 0, "exit status")
    equal(leftovers(session.release), [], "session directory after the end")
    session.stop_launch_services()
    calls = recorded_calls(record)
    check("controller-handler ok" in calls and "close" not in calls, "calls %r" % calls)
    equal(calls[-1], "environment released", "the last call (the environment let go with the window)")


# When a process of the browser view fails: (kind, its log name, what the launcher does: reload
# the page, make the view again, or leave it to the browser).
PROCESS_FAILURES = [(0, "browser process exited", "remake"), (1, "render process exited", "reload"),
                    (2, "render process unresponsive", "reload"), (3, "frame render process exited", None),
                    (6, "GPU process exited", None), (9, "unknown process exited", None)]


def run_with_failing_processes(session, kind, count):
    session.stop_launch_services()
    record = os.path.join(session.work, "loader-failed-%d-%d.txt" % (kind, count))
    start = log_size(session)
    run = session.start({"KV_STANDIN_LOADER": "view-process-failed", "KV_STANDIN_PROCESS_FAILED": "%d %d" % (kind, count),
                         "KV_STANDIN_LOADER_RECORD": "Z:" + record.replace("/", "\\")},
                        name="failed-%d-%d" % (kind, count))
    return run, record, start


def ends_without_alert(run):
    """Waits until the program ends or shows a box; it must end with status 0 and no alert."""
    try:
        ended = wait_until(lambda: run.process.poll() is not None or run.box_window(), 120, 0.1)
        check(ended, "the program neither ended nor showed a box")
    finally:
        equal(run.finish(), 0, "exit status (no alert)")
    equal([box.text for box in run.boxes()], [], "alerts")


@case
def view_recovers_from_each_failed_process(session):
    """Each failure kind once: logged with its kind; a renderer reloaded, a browser made again and
    sent to the same page, the others left alone; then a normal close."""
    results = []
    for kind, name, action in PROCESS_FAILURES:
        try:
            run, record, start = run_with_failing_processes(session, kind, 1)
            ends_without_alert(run)
            session.stop_launch_services()
            calls = recorded_calls(record)
            check("process-failed %d" % kind in calls, "the fake reported no failure: %r" % calls)
            after = calls[calls.index("process-failed %d" % kind) + 1:]
            navigations = [line for line in calls if line.startswith("navigate ")]
            equal(after.count("reload"), 1 if action == "reload" else 0, "reloads")
            equal(len(navigations), 2 if action == "remake" else 1, "navigations")
            equal(len(set(navigations)), 1, "pages navigated to")
            if action == "remake":
                # The old view let go, and environment, controller and view made again in order.
                made = [line for line in after[:after.index(navigations[1])] if line in ("process-failed-handler removed ok", "close",
                                                           "environment-handler ok", "controller-handler ok",
                                                           "process-failed-handler ok")]
                equal(made, ["process-failed-handler removed ok", "close", "environment-handler ok",
                             "controller-handler ok", "process-failed-handler ok"], "what the remake did")
            lines = logged(session, start)
            check(any("browser view: %s (kind %d)" % (name, kind) in line for line in lines),
                  "no log line for the failure in %r" % lines)
            results.append((name, None))
        except Failure as problem:
            session.stop_launch_services()
            results.append((name, str(problem)))
    return results


@case
def view_that_keeps_failing_ends_with_an_alert(session):
    """A browser or renderer that fails at every load: three recoveries, then the alert and exit 0."""
    results = []
    for kind, name, action in PROCESS_FAILURES[:2]:
        try:
            run, record, start = run_with_failing_processes(session, kind, 100)
            try:
                box = run.wait_for_box(timeout=120)
                check(box is not None, "no alert; exit status %r" % run.process.returncode)
                check(box.matches(VIEW_LOST), "alert %r, expected %r" % (box.text, VIEW_LOST))
                equal(launcher_windows(run), [], "launcher windows while the alert is open")
            finally:
                equal(run.dismiss_and_finish(), 0, "exit status")
            session.stop_launch_services()
            calls = recorded_calls(record)
            equal(calls.count("process-failed %d" % kind), 4, "failures reported")
            recoveries = [line for line in calls if line == "reload" or line.startswith("navigate ")]
            equal(len(recoveries), 4, "page loads (the first and three recoveries): %r" % recoveries)
            lines = logged(session, start)
            equal(sum(1 for line in lines if "browser view: %s" % name in line), 4, "failures logged")
            check(any("failed too often" in line for line in lines), "no log line for the end in %r" % lines)
            results.append((name, None))
        except Failure as problem:
            session.stop_launch_services()
            results.append((name, str(problem)))
    return results


MINIDUMP_SIGNATURE = b"MDMP"
THREAD_LIST_STREAM, MODULE_LIST_STREAM, MEMORY_LIST_STREAM, EXCEPTION_STREAM, MEMORY64_LIST_STREAM = 3, 4, 5, 6, 9
ACCESS_VIOLATION = 0xC0000005
STACK_BUFFER_OVERRUN = 0xC0000409


def minidump_streams(data):
    """{stream type: stream bytes} of a minidump."""
    check(data[:4] == MINIDUMP_SIGNATURE, "no minidump signature: %r" % data[:8])
    count, directory = struct.unpack_from("<II", data, 8)
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        streams[kind] = data[rva:rva + size]
    return streams


@case
def crash_leaves_a_log_line_and_a_minidump_without_memory(session):
    """The development build's crash trigger: a log line with the code and the module, a minidump
    beside the log with the exception and no byte of memory (no request, cookie or token), three kept."""
    folder = os.path.join(session.local_app_data, "KavronaRP")
    os.makedirs(folder, exist_ok=True)
    for name in glob.glob(os.path.join(folder, "launcher-crash-*.dmp")):
        os.remove(name)
    old = ["launcher-crash-20000101-00000%d.dmp" % i for i in range(3)]
    for name in old:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"MDMP old")
    trigger = os.path.join(session.work, "crash-now")
    start = log_size(session)
    run = session.start({"KV_CRASH_TRIGGER_FILE": "Z:" + trigger.replace("/", "\\")}, name="crash")
    secret = os.urandom(16).hex()
    try:
        box = run.wait_for_box()
        check(box is not None and box.matches(NO_RUNTIME), "expected the runtime alert")
        # Request bytes and a cookie the process has held, which the dump must not carry.
        status, _, _ = get("/1/home/?kv-secret=" + secret, dict(FRAME, Cookie="kv_session=" + secret[::-1]))
        check(status in (303, 403), "the page server did not answer (%r)" % status)
        with open(trigger, "w"):
            pass
        check(wait_until(lambda: run.process.poll() is not None, 60), "the program did not end after the crash")
    finally:
        if run.process.poll() is None:
            run.process.kill()
    check(run.process.returncode != 0, "exit status 0 after a crash")
    session.stop_launch_services()

    lines = logged(session, start)
    crashes = [line for line in lines if line.startswith("crash: ")]
    equal(len(crashes), 1, "crash lines in %r" % lines)
    match = re.fullmatch(r"crash: exception 0xc0000005 at kavrona-launcher\.exe\+0x[0-9a-f]+, minidump "
                         r"(launcher-crash-\d{8}-\d{6}\.dmp)", crashes[0])
    check(match, "crash line %r" % crashes[0])
    dumps = sorted(os.path.basename(name) for name in glob.glob(os.path.join(folder, "launcher-crash-*.dmp")))
    equal(dumps, sorted(old[1:] + [match.group(1)]), "dumps kept")

    data = read(os.path.join(folder, match.group(1)))
    streams = minidump_streams(data)
    check(EXCEPTION_STREAM in streams, "no exception stream (streams %r)" % sorted(streams))
    code = struct.unpack_from("<I", streams[EXCEPTION_STREAM], 8)[0]
    equal("%#x" % code, "%#x" % ACCESS_VIOLATION, "exception code in the dump")
    threads = streams.get(THREAD_LIST_STREAM, b"")
    check(threads, "no thread list")
    # A thread's stack descriptor may keep the stack's extent; its bytes (at Rva) must be absent.
    stacks = [struct.unpack_from("<II", threads, 4 + 48 * i + 32)
              for i in range(struct.unpack_from("<I", threads, 0)[0])]
    equal([(size, rva) for size, rva in stacks if size and rva], [], "thread stacks written into the dump")
    # Memory ranges only from the modules' images (Wine's dbghelp copies their unwind tables, part
    # of the image files), never from the heap or a stack; and no full-memory stream at all.
    modules_stream = streams.get(MODULE_LIST_STREAM, b"\0" * 4)
    images = [struct.unpack_from("<QI", modules_stream, 4 + 108 * i)
              for i in range(struct.unpack_from("<I", modules_stream, 0)[0])]
    memory = streams.get(MEMORY_LIST_STREAM, b"\0" * 4)
    ranges = [struct.unpack_from("<QI", memory, 4 + 16 * i) for i in range(struct.unpack_from("<I", memory, 0)[0])]
    outside = [(start, size) for start, size in ranges
               if not any(base <= start and start + size <= base + length for base, length in images)]
    equal(["%#x+%d" % item for item in outside[:5]], [], "memory ranges outside the modules' images")
    check(MEMORY64_LIST_STREAM not in streams, "a full-memory stream")
    for text in (secret, secret[::-1], "kv-secret", "kv_session"):
        for encoding in ("utf-8", "utf-16-le"):
            check(text.encode(encoding) not in data, "the dump holds %r (%s)" % (text, encoding))
    for name in dumps:
        os.remove(os.path.join(folder, name))


@case
def stack_overrun_ends_the_process_at_once(session):
    """The development build's crash trigger told "stack" overruns a stack buffer: the stack
    protector's check ends the process with a fast fail (STATUS_STACK_BUFFER_OVERRUN), before the
    function returns through its overwritten frame."""
    trigger = os.path.join(session.work, "overrun-now")
    run = session.start({"KV_CRASH_TRIGGER_FILE": "Z:" + trigger.replace("/", "\\")}, name="overrun")
    try:
        box = run.wait_for_box()
        check(box is not None and box.matches(NO_RUNTIME), "expected the runtime alert")
        with open(trigger, "w") as f:
            f.write("stack\n")
        check(wait_until(lambda: run.process.poll() is not None, 60), "the program did not end after the overrun")
    finally:
        if run.process.poll() is None:
            run.process.kill()
    session.stop_launch_services()
    # Wine hands the process's exit code to its Unix parent in 8 bits.
    equal("%#x" % run.process.returncode, "%#x" % (STACK_BUFFER_OVERRUN & 0xFF), "exit status")
    for name in glob.glob(os.path.join(session.local_app_data, "KavronaRP", "launcher-crash-*.dmp")):
        os.remove(name)


# ---------------------------------------------------------------------------------------------
# The diagnostics log: LocalAppData\KavronaRP\launcher.log, written by the program alone (a GUI
# program's standard error goes nowhere, so the lines are not copied there).

LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[(?:info|warning|error)\] \[\d+\] (.*)")
LOG_LIMIT = 1024 * 1024


def log_file(session, name="launcher.log"):
    return os.path.join(session.local_app_data, "KavronaRP", name)


def log_size(session):
    path = log_file(session)
    return os.path.getsize(path) if os.path.isfile(path) else 0


def logged(session, start=0):
    """The texts of the log's lines from byte `start` on; every line must be a log line."""
    texts = []
    for line in read(log_file(session))[start:].decode("utf-8").splitlines():
        match = LOG_LINE.fullmatch(line)
        check(match, "not a log line: %r" % line)
        texts.append(match.group(1))
    return texts


def expect_in_order(texts, patterns):
    """Each pattern matches a line after the one before; other lines may come between."""
    position = 0
    for pattern in patterns:
        while position < len(texts) and not re.fullmatch(pattern, texts[position]):
            position += 1
        check(position < len(texts), "no log line %r in order in %r" % (pattern, texts))
        position += 1


def send_form(path, fields):
    """A POST of `fields` as the login form sends it, from the page server's own origin."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
    try:
        body = "&".join("%s=%s" % (name, value) for name, value in fields)
        connection.request("POST", path, body=body,
                           headers={"Host": "127.0.0.1:%d" % PORT, "Origin": "http://127.0.0.1:%d" % PORT,
                                    "Content-Type": "application/x-www-form-urlencoded"})
        response = connection.getresponse()
        response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}
    finally:
        connection.close()


def cabinet_command(session, line):
    cabinet = next(p for p in session.processes if any("cabinet.py" in str(a) for a in p.args))
    cabinet.stdin.write(line + "\n")
    cabinet.stdin.flush()
    return cabinet.stdout.readline().strip()


@case
def log_holds_the_start_up_lines_in_order(session):
    """The whole window path leaves its start-up lines in order, in the file only."""
    start = log_size(session)
    run, _ = start_with_fake_browser(session, "view")
    equal(run.finish(), 0, "exit status (no alert)")
    session.stop_launch_services()
    texts = logged(session, start)
    expect_in_order(texts, [
        "Kavrona RP launcher %s starting" % re.escape(session.version),
        "guard 127[.]0[.]0[.]1:39765 taken",
        "launch service (kept|installed|replaced) in [0-9]+ ms",
        "loader library (kept|placed)",
        "loader licence (kept|placed)",
        "browser runtime .+",
        "launch service started, process [0-9]+",
        "handshake: interface at http://127[.]0[.]0[.]1:[0-9]+ after [0-9]+ ms",
        "window created, 1276 x 678",
        "window closed",
        "exit 0",
    ])
    equal(texts[-1], "exit 0", "the last line")
    check(("Kavrona RP launcher %s starting" % run.session.version).encode() not in run.log(),
          "log lines on standard error")


@case
def an_old_runtime_is_logged_and_the_window_shown(session):
    """A WebView2 runtime older than the baseline's Edge line: logged with both versions, and the
    window is shown all the same; the stand-in's usual 120 leaves no such line."""
    minimum = session.browser_minimum
    for version, older in (("100.0.1185.36", True), ("120.0.2210.91", False)):
        start = log_size(session)
        run = start_with_fake_browser_version(session, version)
        equal(run.finish(), 0, "exit status (no alert) with runtime " + version)
        session.stop_launch_services()
        texts = logged(session, start)
        warning = "browser runtime %s is older than the minimum %d; going on, the pages may show wrongly" % (
            re.escape(version), minimum)
        expect_in_order(texts, ["browser runtime " + re.escape(version)] + ([warning] if older else []) +
                        ["window created, 1276 x 678", "window closed", "exit 0"])
        check(older or not any(re.fullmatch(warning, text) for text in texts), "a warning for " + version)


def start_with_fake_browser_version(session, version):
    session.stop_launch_services()
    run = session.start({"KV_STANDIN_LOADER": "view", "KV_STANDIN_RUNTIME_VERSION": version},
                        name="window-runtime-" + version)
    return run


@case
def log_holds_the_runtime_alert(session):
    """The runtime check's reason and the alert's text, each on its line."""
    start = log_size(session)
    run = session.start(name="log-runtime-alert")
    run.alert(NO_RUNTIME)
    equal(run.dismiss_and_finish(), 0, "exit status")
    expect_in_order(logged(session, start), [
        "browser runtime: .+",
        "alert: " + re.escape(NO_RUNTIME),
        "exit 0",
    ])


@case
def log_holds_the_interface_time_out(session):
    """A launch service that never writes its channel file: the handshake waits its 90 s out, and
    its outcome and the time-out alert's text each leave their line. It costs about 95 s."""
    start = log_size(session)
    session.stop_launch_services()
    # The fake loader reports a runtime, so the run gets as far as the handshake.
    run = session.start({"KV_STANDIN_LOADER": "view", "KV_STANDIN_SERVICE": "no-channel"},
                        name="log-interface-time-out")
    try:
        run.alert(TIMED_OUT, timeout=150)
        equal(run.dismiss_and_finish(), 0, "exit status")
    finally:
        if run.process.poll() is None:
            run.process.kill()
        session.stop_launch_services()
    expect_in_order(logged(session, start), [
        "launch service started, process [0-9]+",
        "handshake: timed out after (9[0-9]{4}|[1-9][0-9]{5,}) ms",
        "alert: " + re.escape(TIMED_OUT),
        "exit 0",
    ])


@case
def log_untouched_by_a_second_instance(session):
    """A second instance never opens the log: the file stays as the first instance left it."""
    first = session.start(name="log-holder")
    check(first.wait_for_box() is not None, "the first instance shows no alert")
    try:
        before = read(log_file(session))
        second = session.start(name="log-second")
        second.alert(PORT_TAKEN)
        equal(second.dismiss_and_finish(), 0, "exit status of the second instance")
        equal(read(log_file(session)), before, "the log after the second instance")
    finally:
        equal(first.dismiss_and_finish(), 0, "exit status of the first instance")


@case
def log_keeps_no_secret_of_a_signed_in_session(session):
    """Sign-in, phone page, a query and the friends list while the box is open: none of the
    token, csrf value, session cookie, password or query ends up in the log."""
    start = log_size(session)
    run = session.start_held_at_runtime_alert("log-signed-in")
    try:
        status, headers, _ = get("/1/home/", FRAME)
        equal(status, 303, "frame redirect status")
        token = headers["location"].split("/")[3]
        capability = "/1/home/%s/" % token
        status, _, body = get(capability)
        equal(status, 200, "login page status")
        csrf = re.search(rb'name="csrf" value="([A-Za-z0-9_-]+)"', body)
        check(csrf, "the login page has no csrf field")
        csrf = csrf.group(1).decode()
        status, headers = send_form(capability + "login",
                                    [("csrf", csrf), ("nick", "Alpha_1"), ("password", "kavrona"), ("code", "")])
        equal((status, headers.get("location")), (303, capability), "sign-in redirect")
        status, _, body = get(capability)
        check(status == 200 and b'name="password"' not in body, "the phone page after the sign-in")
        status, _, _ = get(capability + "phone.js?v=kvquerysecret")
        equal(status, 200, "phone script")
        status, _, _ = get("/1/friends/%s/online" % token)
        equal(status, 200, "online list")
        sessions = re.findall(r"session=([0-9a-f]+)", cabinet_command(session, '{"cmd":"log"}'))
        check(sessions, "the cabinet saw no session cookie")
    finally:
        equal(run.dismiss_and_finish(), 0, "exit status")
    log = read(log_file(session))[start:].decode("utf-8")
    expect_in_order(logged(session, start), ["sign-in Тальмар: signed in", "exit 0"])
    for what, secret in [("token", token), ("csrf", csrf), ("password", "kavrona"),
                         ("query", "kvquerysecret")] + [("session cookie", value) for value in sessions]:
        check(secret not in log, "the log holds the %s %r" % (what, secret))
    check(not re.search(r"[0-9a-f]{32}", log), "a run of 32 hex digits in the log")


@case
def log_that_cannot_be_opened_changes_nothing(session):
    """The log's name taken by a folder: the same alert, exit status and files as without it."""
    saved = log_file(session, "launcher.saved")
    os.replace(log_file(session), saved)
    os.mkdir(log_file(session))
    try:
        before = snapshot(session.release)
        run = session.start(name="log-unusable")
        run.alert(NO_RUNTIME)
        equal(run.dismiss_and_finish(), 0, "exit status")
        equal(snapshot(session.release), before, "release directory")
        equal(os.listdir(log_file(session)), [], "the folder in the log's place")
    finally:
        os.rmdir(log_file(session))
        os.replace(saved, log_file(session))


@case
def log_rotates_once_at_the_bound(session):
    """A full log moves to launcher.1.log, the older one goes: exactly two files."""
    # Exactly at the bound: the next line does not fit.
    full = ((b"x" * 99 + b"\r\n") * (LOG_LIMIT // 101 + 1))[:LOG_LIMIT]
    with open(log_file(session), "wb") as f:
        f.write(full)
    with open(log_file(session, "launcher.1.log"), "wb") as f:
        f.write(b"the oldest lines\r\n")
    run = session.start(name="log-rotation")
    run.alert(NO_RUNTIME)
    equal(run.dismiss_and_finish(), 0, "exit status")
    folder = os.path.dirname(log_file(session))
    equal(sorted(name for name in os.listdir(folder) if name.endswith(".log")),
          ["launcher.1.log", "launcher.log"], "log files")
    rotated = read(log_file(session, "launcher.1.log"))
    check(rotated == full, "launcher.1.log (%d bytes) is not the full file moved once" % len(rotated))
    check(os.path.getsize(log_file(session)) <= LOG_LIMIT, "the new file is within the bound")
    expect_in_order(logged(session), ["guard 127[.]0[.]0[.]1:39765 taken", "alert: .+", "exit 0"])
# The executable as a citizen of a downloads folder: where its DLLs come from, its manifest, no
# debug data, and its end while the page server is busy.

# The system's KnownDLLs (Windows 10 and 11): always mapped from System32, never searched.
KNOWN_DLLS = {"advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
              "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
              "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
              "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
              "user32.dll", "wldap32.dll", "ws2_32.dll"}
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
# The system DLLs that are not KnownDLLs and that the program delay-loads, with functions it must
# reach through them (the tokens and digests; Schannel's certificate store).
DELAY_LOADED = {"bcrypt.dll": {"BCryptGenRandom", "BCryptCreateHash"},
                "crypt32.dll": {"CertOpenStore", "CertFreeCertificateContext"}}
# Those, the ones libcurl loads at run time (its Schannel provider, its interface name lookup), and
# other system DLLs that are not KnownDLLs and that Windows' own DLLs load on the way of a message
# box, a window or a TLS connection.
PLANTED = tuple(DELAY_LOADED) + ("secur32.dll", "iphlpapi.dll", "version.dll", "uxtheme.dll", "dwmapi.dll",
                                 "comctl32.dll", "winhttp.dll", "userenv.dll", "wtsapi32.dll", "profapi.dll")
OUR_MODULES = {"kavrona-launcher.exe"}
DEFAULT_SECURITY_COOKIE_64 = 0x00002B992DDFA232


@case
def executable_takes_its_dlls_from_system32_only(session):
    """Static imports only KnownDLLs; bcrypt and crypt32 through delay-load stubs; DependentLoadFlags
    System32; a CheckSum that holds."""
    pe = pe_resources.PeFile(read(session.exe))
    foreign = [name for name in pe.imported_dlls() if name.lower() not in KNOWN_DLLS]
    equal(foreign, [], "static imports that the loader would search for in the program's folder")
    static = [name.lower() for name in pe.imported_dlls()]
    delayed = {name.lower(): functions for name, functions in pe.delay_imports().items()}
    for name, needed in DELAY_LOADED.items():
        check(name not in static, "%s is a static import" % name)
        functions = delayed.get(name)
        check(functions, "no delay-load descriptor names %s (has %r)" % (name, sorted(delayed)))
        names = [function for function, _, _ in functions]
        check(needed <= set(names), "%s's delay-loaded functions %r lack %r" % (name, names, needed - set(names)))
        for function, slot, stub in functions:
            # Until the first call the slot holds its stub: "lea rax, [slot]" then a jump to the
            # helper that loads the DLL and fills the slot.
            check(pe.in_code(stub), "%s!%s: slot %#x starts at %#x, outside the code" % (name, function, slot, stub))
            code = pe.data[pe.offset(stub):pe.offset(stub) + 12]
            check(code[:3] == b"\x48\x8d\x05" and stub + 7 + struct.unpack_from("<i", code, 3)[0] == slot
                  and code[7] == 0xE9, "%s!%s: the stub at %#x is no delay-load stub of slot %#x: %s"
                  % (name, function, stub, slot, code.hex()))
    configuration = pe.load_config()
    check(configuration is not None, "no load configuration directory")
    size, flags = configuration
    check(size >= 80, "load configuration of %d bytes, too short for DependentLoadFlags" % size)
    equal(flags, LOAD_LIBRARY_SEARCH_SYSTEM32, "DependentLoadFlags")
    equal("%#x" % pe.checksum, "%#x" % pe.computed_checksum(), "CheckSum")
    # The stack protector's guard is the image's security cookie: writable data that holds the
    # default cookie, which the loader replaces with a random value before any code runs, and an
    # address the base relocations keep right wherever the image is loaded.
    cookie = pe.security_cookie()
    check(cookie is not None, "the load configuration names no SecurityCookie")
    address, value, writable, relocated = cookie
    equal("%#x" % value, "%#x" % DEFAULT_SECURITY_COOKIE_64, "the security cookie's value in the file")
    check(writable, "the security cookie at %#x lies in no writable section" % address)
    check(relocated, "no base relocation covers the SecurityCookie field")


@case
def executable_manifest(session):
    """asInvoker, Windows 10 and 11, Common Controls 6, and no DPI declaration of its own."""
    pe = pe_resources.PeFile(read(session.exe))
    text = pe.resource(pe_resources.RT_MANIFEST, 1)
    check(text is not None, "no manifest resource 1")
    root = ElementTree.fromstring(text)

    def named(local):
        return [element for element in root.iter() if element.tag.rsplit("}", 1)[-1] == local]

    levels = [(e.get("level"), e.get("uiAccess")) for e in named("requestedExecutionLevel")]
    equal(levels, [("asInvoker", "false")], "requested execution level")
    equal(sorted(e.get("Id").lower() for e in named("supportedOS")), [WINDOWS_10_AND_11], "supported systems")
    dependencies = [(e.get("name"), e.get("version"), e.get("publicKeyToken")) for e in named("assemblyIdentity")
                    if e.get("name") != "KavronaRP.Launcher"]
    equal(dependencies, [("Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df")],
          "dependent assemblies")
    equal([e.get("version") for e in named("assemblyIdentity") if e.get("name") == "KavronaRP.Launcher"],
          [session.version + ".0"], "the launcher's own assembly version")
    equal([e.tag for e in named("dpiAware") + named("dpiAwareness")], [], "DPI declarations")


@case
def executable_without_debug_data(session):
    """No debug sections and no symbol table in the program."""
    pe = pe_resources.PeFile(read(session.exe))
    equal([name for name in pe.section_names if name.startswith(".debug") or name.startswith(".zdebug")], [],
          "debug sections")
    equal((pe.symbol_table, pe.symbol_count), (0, 0), "COFF symbol table")


def plant(folder, session):
    """The marker DLL under the names of the program's non-KnownDLL system DLLs in `folder`."""
    marker = os.path.join(session.build, "tests", "wine", "kv-planted-marker.dll")
    os.makedirs(folder, exist_ok=True)
    for name in PLANTED:
        shutil.copyfile(marker, os.path.join(folder, name))


def planted_environment(record):
    # Native before builtin for the planted names, so that Wine searches for them as Windows does
    # (Wine's own builtins would win otherwise, wherever a file of the name lies).
    native_first = ",".join(name[:-len(".dll")] for name in PLANTED)
    return {"WINEDLLOVERRIDES": "mscoree,mshtml=;%s=n,b" % native_first,
            "KV_PLANTED_MARKER": "Z:" + record.replace("/", "\\")}


def planted_loads(record):
    """[(file name, static, [calling modules, innermost first])] from the marker's record."""
    text = read(record).decode("utf-16-le") if os.path.exists(record) else ""
    loads = []
    for line in text.splitlines():
        path, kind, *callers = line.split("\t")
        loads.append((path.replace("/", "\\").rsplit("\\", 1)[-1].lower(), kind == "static",
                      [c.lower() for c in callers]))
    return loads


@case
def planted_dlls_beside_the_program_are_never_loaded(session):
    """Started from a downloads folder holding DLLs under system DLLs' names: none is loaded by our
    code. One result per name; a load that Wine's own DLLs cause is named as such and passes."""
    # First the same plant beside a program that imports bcrypt.dll the usual way: Wine loads it,
    # so the launcher's run below can tell.
    control = os.path.join(session.prefix, "drive_c", "kv-control")
    plant(control, session)
    probe = os.path.join(control, "kv-platform-probe.exe")
    shutil.copyfile(os.path.join(session.build, "tests", "wine", "kv-platform-probe.exe"), probe)
    control_record = os.path.join(session.work, "planted-control.txt")
    subprocess.run([WINE64, probe], env=session.environment(planted_environment(control_record)),
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    check(os.path.exists(control_record), "Wine did not load a planted bcrypt.dll even for a plain import")
    shutil.rmtree(control, ignore_errors=True)

    downloads = os.path.join(session.prefix, "drive_c", "users", USER, "Downloads")
    plant(downloads, session)
    exe = os.path.join(downloads, "kavrona-launcher.exe")
    shutil.copyfile(session.exe, exe)
    record = os.path.join(session.work, "planted.txt")
    run = session.start(planted_environment(record), name="planted", exe=exe)
    try:
        box = run.wait_for_box()
        check(box is not None and box.matches(NO_RUNTIME), "expected the runtime alert")
        # The install's digest and the tokens (bcrypt) are behind us; now Schannel (crypt32).
        status, headers, _ = get("/1/home/", FRAME)
        equal(status, 303, "frame redirect")
        status, _, _ = get(headers["location"])
        equal(status, 200, "home app root through the cabinet site")
    finally:
        equal(run.dismiss_and_finish(), 0, "exit status")
    loads = planted_loads(record)
    shutil.rmtree(downloads, ignore_errors=True)
    imported = [name.lower() for name in pe_resources.PeFile(read(session.exe)).imported_dlls()]
    results = []
    for name in PLANTED:
        found = [(static, chain) for loaded, static, chain in loads if loaded == name.lower()]
        if not found:
            print("  %s: not loaded" % name, flush=True)
            results.append((name, None))
            continue
        static, chain = found[0]
        # A static load is the import of some module: ours when the program imports the name
        # itself, otherwise one of the system's DLLs, here Wine's builtins.
        requester = None if static or not chain else chain[0]
        ours = requester in OUR_MODULES or (static and name.lower() in imported)
        if ours:
            how = "by our own code (%s)" % (" < ".join(chain) or "the program's own import")
        elif requester:
            how = "by Wine's %s (%s), not by our code" % (requester, " < ".join(chain))
        else:
            how = "as an import of one of Wine's own DLLs, not by our code"
        print("  %s: loaded %s" % (name, how), flush=True)
        results.append((name, "loaded " + how if ours else None))
    return results


def abortive(connection):
    """Resets `connection` when closed, so that no TIME_WAIT or FIN_WAIT holds the port after."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return connection


def request_until_gone(process, request):
    """Sends `request` on new connections, a few at a time, until `process` has ended."""
    while process.poll() is None:
        batch = []
        for _ in range(4):
            try:
                connection = abortive(socket.create_connection(("127.0.0.1", PORT), timeout=2))
                batch.append(connection)
                connection.sendall(request)
            except OSError:
                break
        time.sleep(0.01)
        for connection in batch:
            connection.close()


def what_happened(run, box):
    """A failed run's box or exit status and the last lines it wrote that are not traces."""
    seen = "box %r" % box.text if box is not None else "exit status %r" % run.process.poll()
    lines = [line for line in run.log().decode("utf-8", errors="replace").splitlines()
             if not line.startswith("trace:")]
    return "%s; its last lines: %r" % (seen, lines[-8:])


def start_when_the_port_is_free(session, name, attempts=5):
    """Starts a run once the port is free; returns it with its first box. Wine's server may still
    hold the socket of a process that has just ended for a moment after the port is free to a
    Linux bind: a run that meets that shows the port message, ends, and is started again."""
    for attempt in range(attempts):
        check(wait_until(lambda: port_free(PORT), 30), "port %d stays taken" % PORT)
        run = session.start(name="%s-%d" % (name, attempt))
        box = run.wait_for_box()
        if box is None or not box.matches(PORT_TAKEN) or attempt == attempts - 1:
            return run, box
        run.dismiss()
        equal(run.finish(), 0, "exit status after the port message")
        time.sleep(1)


@case
def thirty_exits_with_requests_in_flight(session):
    """30 runs in a row, each ending while the page server is busy: every exit status 0, and
    "exit 0" the last line each run logs."""
    statuses = []
    last_lines = []
    for number in range(30):
        log_start = log_size(session)
        run, box = start_when_the_port_is_free(session, "busy-exit-%02d" % number)
        connections = []
        try:
            check(box is not None and box.matches(NO_RUNTIME),
                  "run %d: expected the runtime alert, %s" % (number, what_happened(run, box)))
            status, headers, _ = get("/1/home/", FRAME)
            equal(status, 303, "run %d: frame redirect" % number)
            capability = headers["location"]
            token = capability.split("/")[3]
            host = b" HTTP/1.1\r\nHost: 127.0.0.1:39765\r\n"
            friends = b"/1/friends/" + token.encode() + b"/"
            requests = [b"", b"GET " + capability.encode() + host]  # idle, and a head unfinished
            requests += [b"GET " + capability.encode() + host + b"\r\n"] * 4  # the cabinet site
            requests += [b"GET " + friends + b"online" + host + b"\r\n"] * 4  # both game servers
            requests += [b"GET " + friends + host + b"\r\n"] * 4
            for request in requests:
                connection = abortive(socket.create_connection(("127.0.0.1", PORT), timeout=10))
                connections.append(connection)
                connection.sendall(request)
            # And fresh requests arriving all through the end, so that some are being served at
            # the moment the process leaves.
            hammer = threading.Thread(target=request_until_gone, args=(run.process, friends + b"online" + host + b"\r\n"))
            hammer.start()
            run.dismiss()
            statuses.append(run.finish())
            hammer.join()
            last_lines.append(logged(session, log_start)[-1:])
        finally:
            if run.process.poll() is None:
                run.dismiss_and_finish()
            for connection in connections:
                connection.close()
    equal([(number, status) for number, status in enumerate(statuses) if status != 0], [],
          "runs whose exit status was not 0")
    equal([(number, last) for number, last in enumerate(last_lines) if last != ["exit 0"]], [],
          "runs whose last log line was not \"exit 0\"")
    equal(len(statuses), 30, "runs")


@case
def view_told_when_its_window_moves(session):
    """Moving the window calls NotifyParentWindowPositionChanged on the view's controller."""
    record = run_shown_window(session)
    session.stop_launch_services()
    calls = recorded_calls(record)
    check("moving" in calls, "the fake never moved the window: %r" % calls)
    moved = calls[calls.index("moving") + 1:calls.index("closing")]
    check("parent-moved" in moved, "no NotifyParentWindowPositionChanged after the move: %r" % moved)


def closed_while_the_view_is_made(session, mode):
    run, record = start_with_fake_browser(session, mode)
    ends_without_alert(run)
    equal(leftovers(session.release), [], "session directory after the close")
    session.stop_launch_services()
    calls = recorded_calls(record)
    check("closing" in calls, "the fake did not close the window: %r" % calls)
    equal([line for line in calls if line.startswith("navigate")], [], "navigations after the close")
    return calls


@case
def window_closed_while_the_environment_is_made(session):
    """The user closes the window before the browser environment exists: a quiet end."""
    closed_while_the_view_is_made(session, "view-close-in-environment")


@case
def window_closed_while_the_controller_is_made(session):
    """The user closes the window before the view's controller exists: a quiet end, let go."""
    calls = closed_while_the_view_is_made(session, "view-close-in-controller")
    equal(calls[-1], "environment released", "the last call (the environment let go with the window)")


# The system's ends of a run: a plain taskkill (WM_CLOSE to each top-level window), the same
# message from a program of ours, and a logoff (WM_QUERYENDSESSION, then WM_ENDSESSION, each sent
# and waited for). With the window open (the fake's "view-open" mode keeps it open) they go to the
# launcher's window; during the handshake (a launch service that never reports) to the hidden
# window that takes them before the window exists. (name, the program and its arguments after
# "wine64", the log line that says how the run ended)
WINDOW_OPEN_ENDS = [
    ("taskkill", ["taskkill", "/im", "kavrona-launcher.exe"], r"window closed"),
    ("WM_CLOSE", ["helper", "close"], r"window closed"),
    ("WM_QUERYENDSESSION and WM_ENDSESSION", ["helper", "logoff"],
     r"end requested by WM_ENDSESSION, the window is closed"),
]
HANDSHAKE_ENDS = [
    ("taskkill", ["taskkill", "/im", "kavrona-launcher.exe"],
     r"end requested by WM_CLOSE, in the handshake after [0-9]+ ms"),
    ("WM_CLOSE", ["helper", "close", "KavronaLauncherEnd"],
     r"end requested by WM_CLOSE, in the handshake after [0-9]+ ms"),
    ("WM_QUERYENDSESSION and WM_ENDSESSION", ["helper", "logoff", "KavronaLauncherEnd"],
     r"end requested by WM_ENDSESSION, in the handshake after [0-9]+ ms"),
]


@case
def system_ends_close_the_window_and_tear_down(session):
    """taskkill, WM_CLOSE and a logoff's WM_QUERYENDSESSION and WM_ENDSESSION end a run with its
    window open as the player's close does: no alert, the session directory removed before the
    end, the launch service left running, "exit 0" the last line, status 0, within 2 s."""
    return with_unmanaged_windows(session, lambda: system_ends(session, WINDOW_OPEN_ENDS, "view-open", {}))


@case
def system_ends_during_the_handshake_tear_down(session):
    """The same requests before the window exists, while the handshake waits: the run ends at its
    next pass the same way."""
    return with_unmanaged_windows(session, lambda: system_ends(session, HANDSHAKE_ENDS, "view",
                                                               {"KV_STANDIN_SERVICE": "no-channel"}))


@case
def system_ends_close_an_open_alert(session):
    """taskkill or a logoff while an alert is open: the box is closed, and the run tears down as
    after a dismissal, "exit 0" the last line, status 0, within 2 s."""
    return with_unmanaged_windows(session, lambda: alert_ends(session))


def request_the_end(session, run, name, program):
    """Runs `program`, which asks the launcher of `run` to end and prints a line once it has; returns
    the seconds from that line to the end of the launcher's process, and what `program` printed."""
    sender = subprocess.Popen([WINE64, *program], env=session.environment(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = sender.stdout.readline()
    sent = time.monotonic()
    ended = wait_until(lambda: run.process.poll() is not None, 30, 0.02)
    took = time.monotonic() - sent
    said = first + sender.stdout.read()
    sender.wait(timeout=60)
    check(ended, "the run did not end; %s said %r" % (name, said))
    return took, said


def alert_ends(session):
    helper = os.path.join(session.build, "tests", "wine", "kv-end-session.exe")
    results = []
    for name, program, how in [
            # taskkill's WM_CLOSE reaches the box itself too, so whether the hidden window noted it
            # first is left open.
            ("taskkill", ["taskkill", "/im", "kavrona-launcher.exe"], None),
            ("WM_QUERYENDSESSION and WM_ENDSESSION", [helper, "logoff", "KavronaLauncherEnd"],
             r"end requested by WM_ENDSESSION, the alert is closed")]:
        try:
            start = log_size(session)
            run = session.start_held_at_runtime_alert("end-alert-%d" % len(results))
            try:
                took, said = request_the_end(session, run, name, program)
                run.dismissed.append(run.window)  # closed by the request
            finally:
                status = run.finish()
            equal(status, 0, "exit status")
            lines = logged(session, start)
            equal(lines[-1], "exit 0", "the last log line")
            expect_in_order(lines, ["alert: " + re.escape(NO_RUNTIME)] + ([how] if how else []) + ["exit 0"])
            check(took <= 2.0, "ended %.2f s after %s" % (took, name))
            print("system end with an alert open, %s: status %d, last line %r, after %.0f ms"
                  % (name, status, lines[-1], took * 1000), flush=True)
            results.append((name, None))
        except Failure as problem:
            results.append((name, str(problem)))
    return results


def with_unmanaged_windows(session, cases):
    """Runs `cases` with Wine's windows unmanaged: its X11 driver waits up to 2 s for a window
    manager to withdraw a managed window that is destroyed, and this display has none, so the
    times measured are the launcher's own."""
    x11 = "HKCU\\Software\\Wine\\X11 Driver"
    subprocess.run([WINE64, "reg", "add", x11, "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f"],
                   env=session.environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=120)
    try:
        return cases()
    finally:
        subprocess.run([WINE64, "reg", "delete", x11, "/v", "Managed", "/f"], env=session.environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def system_ends(session, rows, loader, extra):
    helper = os.path.join(session.build, "tests", "wine", "kv-end-session.exe")
    window_open = loader == "view-open"
    results = []
    for name, command, how in rows:
        try:
            session.stop_launch_services()
            start = log_size(session)
            record = os.path.join(session.work, "loader-%s-%d.txt" % (loader, len(results)))
            run = session.start(dict(extra, KV_STANDIN_LOADER=loader,
                                     KV_STANDIN_LOADER_RECORD="Z:" + record.replace("/", "\\")),
                                name="end-%s-%d" % (loader, len(results)))
            try:
                if window_open:
                    ready = lambda: os.path.isfile(record) and "navigate " in read(record).decode("utf-8")
                else:
                    ready = lambda: any(re.fullmatch(r"launch service started, process [0-9]+", line)
                                        for line in logged(session, start))
                waited = wait_until(lambda: ready() or run.process.poll() is not None, 120, 0.1)
                check(waited is True and run.process.poll() is None, "the run did not get there")
                if window_open:
                    check(wait_until(lambda: launcher_windows(run), 30), "no window under its title")
                equal(len([entry for entry in os.listdir(session.release) if entry.startswith("session-")]), 1,
                      "session directories before the end")
                program = [helper, *command[1:]] if command[0] == "helper" else command
                took, said = request_the_end(session, run, name, program)
            finally:
                status = run.finish()
            services = session.launch_services()
            equal(status, 0, "exit status")
            equal([box.text for box in run.boxes()], [], "alerts")
            equal(leftovers(session.release), [], "session directory after the end")
            equal(len(services), 1, "launch services left running")
            lines = logged(session, start)
            equal(lines[-1], "exit 0", "the last log line")
            expect_in_order(lines, (["window created, .*"] if window_open else []) + [how, "exit 0"])
            if "logoff" in command:
                check("answered WM_QUERYENDSESSION 1 1" in said, "the session end was not allowed: %r" % said)
                # The process ended while it handled WM_ENDSESSION, so no answer came back.
                check("answered WM_ENDSESSION 0" in said, "WM_ENDSESSION was answered before the end: %r" % said)
            check(took <= 2.0, "ended %.2f s after %s" % (took, name))
            print("system end %s, %s: status %d, last line %r, after %.0f ms"
                  % ("window open" if window_open else "handshake", name, status, lines[-1], took * 1000), flush=True)
            results.append((name, None))
        except Failure as problem:
            results.append((name, str(problem)))
        session.stop_launch_services()
    return results


# ---------------------------------------------------------------------------------------------


__import__("update_cases").register(sys.modules[__name__])  # the self-update's cases


def keep_or_remove(work, keep):
    """Leaves the suite's work folder for a look when asked, else removes it."""
    if keep:
        print("kept %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def summary(passed, failed):
    """The suite's last line, and its exit status."""
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the windows preset's build directory")
    parser.add_argument("--keep", action="store_true", help="keep the prefix and logs")
    parser.add_argument("--only", nargs="*", help="run only these cases (by function name)")
    arguments = parser.parse_args()
    note = isolate(sys.argv[1:])
    build = os.path.abspath(arguments.build)

    cache = read(os.path.join(build, "CMakeCache.txt")).decode()
    for variable in ("KV_LAUNCH_SERVICE_IMAGE", "KV_LOADER_IMAGE", "KV_LOADER_LICENSE"):
        if re.search(r"^%s:FILEPATH=.+$" % variable, cache, re.M):
            print("%s is set: these tests need the build's own stand-ins" % variable)
            return 2

    work = tempfile.mkdtemp(prefix="kv-wine-tests-")
    session = Session(build, work)
    passed = failed = 0
    try:
        print("wine tests: %s; work directory %s" % (note, work), flush=True)
        session.start_display()
        started = time.monotonic()
        session.create_prefix()
        print("prefix ready in %.0f s" % (time.monotonic() - started), flush=True)
        session.start_stand_in("game-servers/game_servers.py", ["--players1", "Alpha_1,Beta,bad name"])
        session.start_stand_in("cabinet/cabinet.py", ["--port", "39443",
                                                     "--cert", os.path.join(build, "test-ca", "server.pem"),
                                                     "--key", os.path.join(build, "test-ca", "server-key.pem")])
        for function in CASES:
            if arguments.only and function.__name__ not in arguments.only:
                continue
            check(wait_until(lambda: port_free(PORT), 30), "port %d stays taken" % PORT)
            started = time.monotonic()
            try:
                results = function(session)
                for name, problem in results or []:
                    if problem is None:
                        passed += 1
                        print("PASS %s.%s" % (function.__name__, name), flush=True)
                    else:
                        failed += 1
                        print("FAIL %s.%s: %s" % (function.__name__, name, problem), flush=True)
                if not results:
                    passed += 1
                    print("PASS %s (%.1f s)" % (function.__name__, time.monotonic() - started), flush=True)
            except Exception as error:
                failed += 1
                detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
                print("FAIL %s: %s" % (function.__name__, detail), flush=True)
                session.stop_launch_services()
    except Exception:
        failed += 1
        print("FAIL set-up: %s" % traceback.format_exc(), flush=True)
    finally:
        session.close()
        keep_or_remove(work, arguments.keep)
    return summary(passed, failed)


if __name__ == "__main__":
    sys.exit(main())
