#!/usr/bin/env python3
"""The release command's tests.

    release_tests.py --build <windows build directory> [--keep]

Makes a throw-away code-signing authority and certificate and an Ed25519 feed key, clones the
source's HEAD twice at different paths, runs scripts/release in each with the same inputs (the
windows build's stand-in payloads, so that the installed program can show the stand-in view) and
checks what comes out: the same bytes from both, SHA256SUMS, both signatures against the test
authority, the PE checksums, the feed and its signature, the winget manifests, and a release with
an input missing or without a certificate. Then, under Wine in a fresh prefix: the silent install,
its shortcut and Uninstall key, the installed program's run, a newer installer while the program
runs (refused after its wait, the running file untouched) and after it (an upgrade in place), the
silent uninstall (the cache folder kept) and the uninstall asked to remove the cache too.
The last line is "N passed, N failed"; the exit status is 1 when any case failed.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_resources  # noqa: E402
import run_wine_tests as wine  # noqa: E402
from run_wine_tests import Failure, check, equal, wait_until  # noqa: E402

SOURCE = wine.SOURCE
DOWNLOAD_URL = "https://releases.example/kavrona"
PRODUCT_NAME = "Каврона RP"
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KavronaRP"
EXE = "kavrona-launcher.exe"
LAUNCHER_RUNNING_STATUS = 2
REQUIRED = ["KV_RELEASE_LAUNCH_SERVICE", "KV_RELEASE_LOADER", "KV_RELEASE_LOADER_LICENSE",
            "KV_RELEASE_CABINET_ORIGIN", "KV_RELEASE_GAME_SERVER"]


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files_of(folder):
    """Relative path -> bytes of every file under `folder`."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = read(path)
    return found


# ---------------------------------------------------------------------------------------------
# Keys, clones and releases


def make_keys(folder):
    """A code-signing authority, a certificate it issued (PKCS#12 with a password file) and an
    Ed25519 feed key; paths by name."""
    os.makedirs(folder)
    keys = {name: os.path.join(folder, file) for name, file in (
        ("ca", "ca.pem"), ("p12", "signing.p12"), ("password", "password.txt"), ("feed", "feed-key.pem"),
        ("feed_public", "feed-public.pem"))}

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, cwd=folder)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Kavrona test code-signing CA",
            "-keyout", "ca-key.pem", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Kavrona test publisher", "-keyout", "key.pem",
            "-out", "request.pem")
    with open(os.path.join(folder, "extensions"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "request.pem", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
            "-days", "30", "-extfile", "extensions", "-out", "certificate.pem")
    with open(keys["password"], "w") as f:
        f.write("пароль для теста\n")  # as a packager's editor leaves it, with its newline
    openssl("pkcs12", "-export", "-in", "certificate.pem", "-inkey", "key.pem", "-out", "signing.p12",
            "-passout", "file:password.txt")
    openssl("genpkey", "-algorithm", "ed25519", "-out", "feed-key.pem")
    openssl("pkey", "-in", "feed-key.pem", "-pubout", "-out", "feed-public.pem")
    return keys


def clone(path, commit):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["git", "clone", "-q", "--no-checkout", SOURCE, path], check=True)
    subprocess.run(["git", "-C", path, "checkout", "-q", "--detach", commit], check=True)


class Release:
    def __init__(self, build, keys, epoch):
        self.environment = dict(os.environ)
        for name in list(self.environment):
            if name.startswith("KV_RELEASE_"):
                del self.environment[name]
        self.environment.update({
            "KV_RELEASE_LAUNCH_SERVICE": os.path.join(build, "payloads", "launch-service-i686", "launch-service",
                                                      "kv-launch-service.exe"),
            "KV_RELEASE_LOADER": os.path.join(build, "payloads", "loader-standin", "kv-loader-standin.dll"),
            "KV_RELEASE_LOADER_LICENSE": os.path.join(SOURCE, "payloads", "loader-license.txt"),
            "KV_RELEASE_CABINET_ORIGIN": "https://cabinet.example",
            "KV_RELEASE_GAME_SERVER": "203.0.113.7",
            "KV_RELEASE_SIGNING_P12": keys["p12"],
            "KV_RELEASE_SIGNING_PASSWORD_FILE": keys["password"],
            "KV_RELEASE_FEED_KEY": keys["feed"],
            "KV_RELEASE_DOWNLOAD_URL": DOWNLOAD_URL + "/",
            "SOURCE_DATE_EPOCH": str(epoch),
        })

    def run(self, tree, output, drop=(), timeout=1800):
        environment = {name: value for name, value in self.environment.items() if name not in drop}
        started = time.monotonic()
        result = run([os.path.join(tree, "scripts", "release"), output], env=environment, timeout=timeout)
        return result, time.monotonic() - started


# ---------------------------------------------------------------------------------------------
# What a release holds


def signature_verified(keys, path):
    result = run(["osslsigncode", "verify", "-CAfile", keys["ca"], "-in", path])
    return result.returncode == 0 and "Signature verification: ok" in result.stdout, result.stdout + result.stderr


def check_signed_image(keys, path):
    verified, output = signature_verified(keys, path)
    check(verified, "%s: osslsigncode verify refused it:\n%s" % (os.path.basename(path), output[-2000:]))
    image = pe_resources.PeFile(read(path))
    equal(image.checksum, image.computed_checksum(), "%s: PE checksum" % os.path.basename(path))
    check(image.directories[4][1] > 0, "%s: no certificate table" % os.path.basename(path))


def check_outputs(keys, output, version):
    names = sorted(files_of(output))
    winget = "winget/manifests/k/KavronaRP/Launcher/%s/KavronaRP.Launcher" % version
    expected = sorted(["SHA256SUMS", EXE, "kavrona-launcher-setup-%s.exe" % version, "feed.json", "feed.json.sig",
                       winget + ".yaml", winget + ".installer.yaml", winget + ".locale.ru-RU.yaml"])
    equal(names, expected, "the release's files")

    sums = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=output)
    equal(sums.returncode, 0, "sha256sum -c SHA256SUMS: %s" % sums.stdout)
    listed = sorted(line.split("  ", 1)[1] for line in read(os.path.join(output, "SHA256SUMS")).decode().splitlines())
    equal(listed, [name for name in expected if name != "SHA256SUMS"], "files in SHA256SUMS")

    for name in (EXE, "kavrona-launcher-setup-%s.exe" % version):
        check_signed_image(keys, os.path.join(output, name))

    exe = read(os.path.join(output, EXE))
    feed_bytes = read(os.path.join(output, "feed.json"))
    feed = json.loads(feed_bytes)
    equal(feed, {"product": "kavrona-launcher", "platform": "windows-x64", "version": version,
                 "url": DOWNLOAD_URL + "/" + EXE, "size": len(exe), "sha256": hashlib.sha256(exe).hexdigest(),
                 "expires": feed.get("expires")}, "feed.json")
    expires = time.mktime(time.strptime(feed["expires"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
    check(time.time() < expires <= time.time() + 400 * 86400, "expiry %s not within 400 days" % feed["expires"])
    signature = base64.b64decode(read(os.path.join(output, "feed.json.sig")), validate=True)
    equal(len(signature), 64, "signature length")
    with tempfile.TemporaryDirectory() as scratch:
        signature_file = os.path.join(scratch, "signature")
        with open(signature_file, "wb") as f:
            f.write(signature)
        verified = run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", keys["feed_public"], "-rawin",
                        "-in", os.path.join(output, "feed.json"), "-sigfile", signature_file])
    check(verified.returncode == 0, "the feed's signature does not verify: %s" % verified.stdout)

    setup = read(os.path.join(output, "kavrona-launcher-setup-%s.exe" % version))
    installer = read(os.path.join(output, winget + ".installer.yaml")).decode()
    for line in ("InstallerUrl: %s/kavrona-launcher-setup-%s.exe" % (DOWNLOAD_URL, version),
                 "InstallerSha256: " + hashlib.sha256(setup).hexdigest().upper(), "InstallerType: nullsoft",
                 "Scope: user", "PackageVersion: " + version):
        check(line in [text.strip("- ") for text in installer.splitlines()], "installer manifest lacks %r" % line)
    for name in ("", ".installer", ".locale.ru-RU"):
        text = read(os.path.join(output, winget + name + ".yaml")).decode()
        check("ManifestVersion: 1.6.0" in text.splitlines(), "%s: not schema 1.6" % name)
        check("PackageIdentifier: KavronaRP.Launcher" in text.splitlines(), "%s: identifier" % name)


# ---------------------------------------------------------------------------------------------
# Under Wine


class ReleaseSession(wine.Session):
    """The Wine suite's session, without Wine's menu builder, which would copy every shortcut the
    installer makes into this machine's own menus and icons."""

    def environment(self, extra=None):
        environment = super().environment(extra)
        environment["WINEDLLOVERRIDES"] += ";winemenubuilder.exe=d"
        return environment


class Installed:
    """The prefix's view of the installation."""

    def __init__(self, session):
        self.session = session
        self.folder = os.path.join(session.local_app_data, "Programs", "Kavrona RP")
        self.windows_folder = session.windows_local_app_data + "\\Programs\\Kavrona RP"
        self.exe = os.path.join(self.folder, EXE)
        self.uninstaller = os.path.join(self.folder, "uninstall.exe")
        self.cache = os.path.join(session.local_app_data, "KavronaRP")
        roaming = os.path.join(os.path.dirname(session.local_app_data), "Roaming")
        self.shortcut = os.path.join(roaming, "Microsoft", "Windows", "Start Menu", "Programs", PRODUCT_NAME + ".lnk")

    def wine(self, *arguments):
        """Runs a Wine program to its end. Its output is a pipe, so the call also waits for the
        processes that inherit it: an uninstaller goes on as a copy of itself after the one
        started has returned."""
        return subprocess.run([wine.WINE64, *arguments], env=self.session.environment(), capture_output=True,
                              timeout=180)

    def key(self):
        """Name -> value of the Uninstall key (text, or int for a DWORD); None when there is none.
        Read through reg export, whose file is UTF-16 (reg query prints the console's code page)."""
        exported = os.path.join(self.session.work, "uninstall-key.reg")
        if os.path.exists(exported):
            os.remove(exported)
        result = self.wine("reg", "export", UNINSTALL_KEY, "Z:" + exported.replace("/", "\\"), "/y")
        if result.returncode != 0:
            return None
        values = {}
        for line in read(exported).decode("utf-16").splitlines():
            found = re.fullmatch(r'"([^"]+)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))', line)
            if found:
                text = re.sub(r"\\(.)", r"\1", found.group(2)) if found.group(2) is not None else None
                values[found.group(1)] = text if text is not None else int(found.group(3), 16)
        return values

    def install(self, setup, *arguments):
        return self.wine(setup, "/S", *arguments).returncode


def shortcut_target(path):
    """The target of a Shell Link file, from its target ID list: the drive item's text and each
    file-system item's long name (the UTF-16 name that ends the item, before the WORD that gives
    its extension's offset). The LinkInfo's local path is ANSI under Wine, Cyrillic lost."""
    data = read(path)
    equal(struct.unpack_from("<I", data, 0)[0], 0x4C, "shell link header size")
    check(struct.unpack_from("<I", data, 0x14)[0] & 0x1, "the shortcut has no target ID list")
    at, end = 0x4C + 2, 0x4C + struct.unpack_from("<H", data, 0x4C)[0]
    parts = []
    while at < end:
        size = struct.unpack_from("<H", data, at)[0]
        if size == 0:
            break
        item = data[at + 2 : at + size]
        at += size
        kind = item[0] & 0x70
        if kind == 0x20:  # a drive: "C:\" in ASCII
            parts.append(item[1 : item.index(b"\0", 1)].decode("ascii").rstrip("\\"))
        elif kind == 0x30:  # a folder or a file
            name_end = len(item) - 4  # the name's terminator, then the extension's offset
            start = name_end
            while start >= 2 and item[start - 2 : start] != b"\0\0":
                start -= 2
            parts.append(item[start:name_end].decode("utf-16-le"))
    return "\\".join(parts)


def check_installed(installed, exe_bytes, version):
    check(os.path.isfile(installed.exe), "no %s in %s" % (EXE, installed.folder))
    equal(hashlib.sha256(read(installed.exe)).hexdigest(), hashlib.sha256(exe_bytes).hexdigest(), "installed executable")
    check(os.path.isfile(installed.shortcut), "no Start-menu shortcut at %s" % installed.shortcut)
    equal(shortcut_target(installed.shortcut).lower(), (installed.windows_folder + "\\" + EXE).lower(), "shortcut target")
    key = installed.key()
    check(key is not None, "no %s" % UNINSTALL_KEY)
    uninstaller = installed.windows_folder + "\\uninstall.exe"
    for name, expected in (("DisplayName", PRODUCT_NAME), ("DisplayVersion", version), ("Publisher", PRODUCT_NAME),
                           ("DisplayIcon", installed.windows_folder + "\\" + EXE + ",0"),
                           ("InstallLocation", installed.windows_folder),
                           ("UninstallString", '"%s"' % uninstaller),
                           ("QuietUninstallString", '"%s" /S' % uninstaller)):
        equal(key.get(name), expected, "Uninstall value %s" % name)
    size = key.get("EstimatedSize")
    check(isinstance(size, int) and size >= len(exe_bytes) // 1024, "EstimatedSize %r KiB below the executable's size" % size)


def wine_cases(session, keys, output, newer_setup, newer_exe, version, newer_version):
    installed = Installed(session)
    setup = os.path.join(output, "kavrona-launcher-setup-%s.exe" % version)
    exe_bytes = read(os.path.join(output, EXE))
    results = []

    def case(name, function):
        started = time.monotonic()
        try:
            function()
            results.append((name, None))
            print("PASS %s (%.1f s)" % (name, time.monotonic() - started), flush=True)
        except Exception as error:
            detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
            log = os.path.join(installed.cache, "launcher.log")
            if os.path.isfile(log):
                detail += "\nthe launcher's log ends:\n" + read(log).decode("utf-8", errors="replace")[-1500:]
            results.append((name, detail))
            print("FAIL %s: %s" % (name, detail), flush=True)
            session.stop_launch_services()

    def silent_install():
        equal(installed.install(setup), 0, "the installer's exit status")
        check_installed(installed, exe_bytes, version)
        verified, text = signature_verified(keys, installed.uninstaller)
        check(verified, "the installed uninstaller is not signed:\n%s" % text[-2000:])

    def installed_program_runs():
        record = os.path.join(session.work, "loader-installed.txt")
        # Without the suite's relay trace: under it, this first start on a freshly started Wine
        # server now and then got no window at all (neither the view's nor an alert box). An
        # alert goes to standard error too.
        log_path = os.path.join(session.work, "installed-run.log")
        environment = session.environment({"KV_STANDIN_LOADER": "view",
                                           "KV_STANDIN_LOADER_RECORD": "Z:" + record.replace("/", "\\")})
        with open(log_path, "wb") as log:
            process = subprocess.Popen([wine.WINE64, installed.exe], env=environment, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=log, cwd=session.work)
        try:
            status = process.wait(120)
        except subprocess.TimeoutExpired:
            process.kill()
            raise Failure("the installed program did not end")
        equal(status, 0, "the installed program's exit status")
        alerts = [alert for alert in wine.ALERTS if alert.encode() in read(log_path)]
        equal(alerts, [], "alerts of the installed program")
        session.stop_launch_services()
        # The stand-in browser's record: the view was made and shown the interface page, and the
        # window closed normally.
        calls = wine.recorded_calls(record)
        navigations = [line[len("navigate "):] for line in calls if line.startswith("navigate ")]
        check(len(navigations) == 1 and wine.INTERFACE_URL.fullmatch(navigations[0]), "navigations: %r" % navigations)
        for line in ("title " + PRODUCT_NAME, "closing", "close"):
            check(line in calls, "no %r in the stand-in browser's record" % line)
        # The self-update stages its download beside the executable: the folder must take a new file.
        # The self-update stages its download beside the executable: a Wine program (reg export)
        # must be able to make a new file there.
        probe = ".kavrona-update-probe"
        written = installed.wine("reg", "export", UNINSTALL_KEY, installed.windows_folder + "\\" + probe, "/y")
        equal(written.returncode, 0, "writing into the folder")
        check(os.path.isfile(os.path.join(installed.folder, probe)), "no file written in the folder")
        os.remove(os.path.join(installed.folder, probe))

    def setup_while_the_program_runs():
        # Held in its wait for the interface (the stand-in service never reports it), with no
        # window or box open: its log says when it waits.
        log = os.path.join(installed.cache, "launcher.log")
        start = os.path.getsize(log) if os.path.exists(log) else 0
        run = session.start({"KV_STANDIN_LOADER": "view", "KV_STANDIN_SERVICE": "no-channel"}, name="held",
                            exe=installed.exe)
        try:
            waiting = wait_until(lambda: b"launch service started" in read(log)[start:] or run.process.poll() is not None,
                                 60)
            check(waiting is True and run.process.poll() is None, "the installed program did not wait for its service")
            started = time.monotonic()
            status = installed.install(newer_setup)
            waited = time.monotonic() - started
            check(run.process.poll() is None, "the program ended while the installer waited")
            equal(status, LAUNCHER_RUNNING_STATUS, "the installer's status while the program runs")
            check(waited >= 15, "the installer gave up after %.1f s, without its wait" % waited)
            check(read(installed.exe) == exe_bytes, "the running executable was replaced")
            equal(installed.key().get("DisplayVersion"), version, "DisplayVersion after the refusal")
        finally:
            run.process.kill()
            run.process.wait()
            session.stop_launch_services()

    def upgrade_in_place():
        equal(installed.install(newer_setup), 0, "the newer installer's exit status")
        check_installed(installed, newer_exe, newer_version)
        equal(sorted(os.listdir(installed.folder)), sorted([EXE, "uninstall.exe"]), "the folder after the upgrade")

    def silent_uninstall_keeps_the_cache():
        check(os.path.isdir(installed.cache), "the program's runs left no cache folder to keep")
        cached = sorted(os.listdir(installed.cache))
        equal(installed.wine(installed.uninstaller, "/S").returncode, 0, "the uninstaller's exit status")
        check(not os.path.exists(installed.folder), "the program folder is left: %r" % (
            os.listdir(installed.folder) if os.path.isdir(installed.folder) else None))
        check(not os.path.exists(installed.shortcut), "the shortcut is left")
        equal(installed.key(), None, "the Uninstall key after the uninstall")
        equal(sorted(os.listdir(installed.cache)), cached, "the cache folder after the uninstall")

    def uninstall_with_purge_removes_the_cache():
        equal(installed.install(setup), 0, "the installer's exit status")
        equal(installed.wine(installed.uninstaller, "/S", "/PURGE").returncode, 0, "the uninstaller's exit status")
        check(not os.path.exists(installed.folder), "the program folder is left")
        check(not os.path.exists(installed.cache), "the cache folder is left after /PURGE")
        equal(installed.key(), None, "the Uninstall key after the uninstall")

    def chosen_folder_keeps_other_files():
        folder = os.path.join(session.prefix, "drive_c", "Games")
        os.makedirs(folder)
        with open(os.path.join(folder, "save.dat"), "w") as f:
            f.write("the player's own file\n")
        equal(installed.install(setup, "/D=C:\\Games"), 0, "the installer's exit status")
        check(os.path.isfile(os.path.join(folder, EXE)), "not installed into the folder /D= named")
        equal(installed.key().get("InstallLocation"), "C:\\Games", "InstallLocation")
        equal(installed.wine(os.path.join(folder, "uninstall.exe"), "/S").returncode, 0, "the uninstaller's status")
        equal(sorted(os.listdir(folder)), ["save.dat"], "the chosen folder after the uninstall")
        equal(installed.key(), None, "the Uninstall key after the uninstall")

    case("silent_install", silent_install)
    case("installed_program_runs", installed_program_runs)
    case("setup_while_the_program_runs", setup_while_the_program_runs)
    case("upgrade_in_place", upgrade_in_place)
    case("silent_uninstall_keeps_the_cache", silent_uninstall_keeps_the_cache)
    case("uninstall_with_purge_removes_the_cache", uninstall_with_purge_removes_the_cache)
    case("chosen_folder_keeps_other_files", chosen_folder_keeps_other_files)
    return results


# ---------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the windows preset's build directory (its stand-ins)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    arguments = parser.parse_args()
    note = wine.isolate(sys.argv[1:], __file__)
    build = os.path.abspath(arguments.build)
    with open(os.path.join(build, "version.json"), encoding="utf-8") as f:
        version = json.load(f)["version"]
    newer_version = re.sub(r"[0-9]+$", lambda last: str(int(last.group()) + 1), version)

    work = tempfile.mkdtemp(prefix="kv-release-tests-")
    passed = failed = 0

    def report(name, problem):
        nonlocal passed, failed
        if problem is None:
            passed += 1
            print("PASS %s" % name, flush=True)
        else:
            failed += 1
            print("FAIL %s: %s" % (name, problem), flush=True)

    session = None
    try:
        print("release tests: %s; work directory %s" % (note, work), flush=True)
        keys = make_keys(os.path.join(work, "keys"))
        commit = run(["git", "-C", SOURCE, "rev-parse", "HEAD"], check=True).stdout.strip()
        trees = [os.path.join(work, "one", "kavrona"), os.path.join(work, "second-clone", "kavrona-launcher")]
        for tree in trees:
            clone(tree, commit)
        release = Release(build, keys, int(time.time()))

        for name in REQUIRED:
            result, _ = release.run(trees[0], os.path.join(work, "missing"), drop=[name])
            report("missing_%s" % name, None if result.returncode == 2 and name in result.stderr
                   and not os.path.exists(os.path.join(work, "missing"))
                   else "status %d, %r" % (result.returncode, result.stderr[-500:]))

        # A checkout at a path with a blank is refused before anything is built.
        blank = os.path.join(work, "with blank", "kavrona")
        clone(blank, commit)
        result, _ = release.run(blank, os.path.join(work, "out-blank"))
        report("path_with_a_blank_refused", None if result.returncode == 2 and "without blanks" in result.stderr
               and not os.path.exists(os.path.join(blank, "build")) else
               "status %d, %r" % (result.returncode, result.stderr[-500:]))
        shutil.rmtree(os.path.join(work, "with blank"))

        outputs = [os.path.join(work, "out-one"), os.path.join(work, "out-two")]
        for tree, output in zip(trees, outputs):
            result, seconds = release.run(tree, output)
            if result.returncode != 0:
                raise Failure("scripts/release in %s: status %d\n%s%s" % (tree, result.returncode, result.stdout[-3000:],
                                                                        result.stderr[-3000:]))
            print("release in %r: %.0f s" % (tree, seconds), flush=True)
        first, second = files_of(outputs[0]), files_of(outputs[1])
        for name in sorted(first):
            print("  %-95s %9d %s" % (name, len(first[name]), hashlib.sha256(first[name]).hexdigest()), flush=True)
        different = sorted(name for name in set(first) | set(second) if first.get(name) != second.get(name))
        report("two_clones_give_the_same_bytes", None if not different else "differ: %r" % different)
        try:
            check_outputs(keys, outputs[0], version)
            report("outputs_signed_summed_and_fed", None)
        except Failure as error:
            report("outputs_signed_summed_and_fed", str(error))

        # A signed file whose checksum field went stale: packaging/pe_checksum.py mends it, and the
        # signature, which leaves the field out, still holds.
        stale = os.path.join(work, "stale-checksum.exe")
        data = bytearray(read(os.path.join(outputs[0], EXE)))
        image = pe_resources.PeFile(bytes(data))
        struct.pack_into("<I", data, image.checksum_offset, image.checksum ^ 0x5A5A)
        with open(stale, "wb") as f:
            f.write(data)
        mended = run([sys.executable, os.path.join(trees[0], "packaging", "pe_checksum.py"), stale])
        try:
            equal(mended.returncode, 0, "pe_checksum.py status")
            check_signed_image(keys, stale)
            equal(read(stale), read(os.path.join(outputs[0], EXE)), "the mended file")
            report("stale_checksum_mended", None)
        except Failure as error:
            report("stale_checksum_mended", str(error))

        # Without a certificate: the same build tree, nothing signed, and the last lines say so.
        unsigned = os.path.join(work, "out-unsigned")
        result, _ = release.run(trees[0], unsigned, drop=["KV_RELEASE_SIGNING_P12", "KV_RELEASE_SIGNING_PASSWORD_FILE"])
        problems = []
        if result.returncode != 0:
            problems.append("status %d: %s" % (result.returncode, result.stderr[-2000:]))
        elif not any(line.startswith("NOT SIGNED") for line in result.stdout.splitlines()[-3:]):
            problems.append("the last lines do not say it is unsigned: %r" % result.stdout.splitlines()[-3:])
        else:
            for name in (EXE, "kavrona-launcher-setup-%s.exe" % version):
                image = pe_resources.PeFile(read(os.path.join(unsigned, name)))
                if image.directories[4][1] != 0:
                    problems.append("%s carries a certificate table" % name)
            if run(["sha256sum", "-c", "SHA256SUMS"], cwd=unsigned).returncode != 0:
                problems.append("sha256sum -c fails")
        report("unsigned_release_says_so", "; ".join(problems) or None)

        # A newer version's installer, carrying a changed executable so that its upgrade shows.
        newer = os.path.join(work, "newer")
        os.makedirs(newer)
        newer_exe = read(os.path.join(outputs[0], EXE)) + b"newer\0\0\0"
        with open(os.path.join(newer, EXE), "wb") as f:
            f.write(newer_exe)
        newer_setup = os.path.join(newer, "kavrona-launcher-setup-%s.exe" % newer_version)
        icon = os.path.join(trees[0], "build", "release-windows", "src", "startup", "kavrona-launcher-resources", "icon.ico")
        subprocess.run([os.path.join(trees[0], "packaging", "make-installer"), os.path.join(newer, EXE), newer_version,
                        icon, newer_setup], env=release.environment, check=True, capture_output=True)

        session = ReleaseSession(build, work)
        session.start_display()
        started = time.monotonic()
        session.create_prefix()
        print("prefix ready in %.0f s" % (time.monotonic() - started), flush=True)
        # One program that runs through all the cases keeps Wine's server and desktop up, so no
        # case starts a program while they are still starting or ending (a window then failed,
        # or an uninstaller hung, now and then).
        keeper = subprocess.Popen([wine.WINE64, "notepad.exe"], env=session.environment(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.processes.append(keeper)
        for name, problem in wine_cases(session, keys, outputs[0], newer_setup, newer_exe, version, newer_version):
            if problem is None:
                passed += 1
            else:
                failed += 1
    except Exception as error:
        failed += 1
        detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
        print("FAIL set-up: %s" % detail, flush=True)
    finally:
        if session:
            session.close()
        wine.keep_or_remove(work, arguments.keep)
    return wine.summary(passed, failed)


if __name__ == "__main__":
    sys.exit(main())
