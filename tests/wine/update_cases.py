"""The self-update's cases of the Wine suite, registered into run_wine_tests.py's list.

The Windows executable, copied into a folder of its own, runs against the stand-in release feed
(tools/release-feed) through the stand-in loader's fake browser: a newer release is staged once
the window is shown, the running image moved to "<name>.old" and the new file put in its place,
and the next start runs the new file; a run that ends while the swap is held between its two
renames ends only once the new file has the name; a leftover ".old" and unfinished downloads are
removed at the next start; a refused feed, or none configured, changes nothing.
"""

import os
import shutil
import subprocess


def register(tests):
    """Adds the cases to `tests` (the run_wine_tests module), using its helpers."""
    check, equal, case = tests.check, tests.equal, tests.case
    feed = {}

    def feed_port(session):
        """One stand-in feed per session; the newer release it names is the platform probe."""
        if "port" not in feed:
            build = session.build
            feed["release"] = os.path.join(build, "tests", "wine", "kv-platform-probe.exe")
            feed["port"] = session.start_stand_in("release-feed/release_feed.py", [
                "--release", feed["release"],
                "--cert", os.path.join(build, "test-ca", "server.pem"),
                "--key", os.path.join(build, "test-ca", "server-key.pem"),
                "--signing-key", os.path.join(build, "update-test-key", "key.pem"),
                "--version-file", os.path.join(build, "version.json"),
                "--platform", session.platform])[0]
        return feed["port"]

    def app_folder(session, name):
        """A fresh folder holding a copy of the launcher, and no update stamp."""
        folder = os.path.join(session.prefix, "drive_c", "kv-update", name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copyfile(session.exe, os.path.join(folder, "kavrona-launcher.exe"))
        stamp = os.path.join(session.local_app_data, "KavronaRP", "update-check")
        if os.path.exists(stamp):
            os.remove(stamp)
        return folder

    def run_window(session, folder, name, extra):
        """One run through the fake browser, which closes the window 1.5 s after navigating."""
        session.stop_launch_services()
        start = tests.log_size(session)
        environment = {"KV_STANDIN_LOADER": "view"}
        environment.update(extra)
        run = session.start(environment, name=name, exe=os.path.join(folder, "kavrona-launcher.exe"))
        equal(run.finish(120), 0, "exit status")
        session.stop_launch_services()
        return tests.logged(session, start)

    def url(session, name):
        return "https://127.0.0.1:%d/%s/feed.json" % (feed_port(session), name)

    @case
    def update_refused_leaves_the_launcher_alone(session):
        folder = app_folder(session, "refused")
        before = tests.snapshot(folder)
        texts = run_window(session, folder, "update-refused",
                           {"KV_DEV_UPDATE_FEED": url(session, "bad-signature")})
        tests.expect_in_order(texts, [r"window created, .*", r"update check started: feed at .*",
                                      r"update refused: the signature does not match the feed"])
        equal(tests.snapshot(folder), before, "the launcher's folder")

    @case
    def update_with_no_feed_makes_no_request(session):
        port = feed_port(session)
        folder = app_folder(session, "no-feed")
        before = tests.snapshot(folder)
        counted = session_command(session, "count")
        texts = run_window(session, folder, "update-no-feed", {})
        equal([text for text in texts if text.startswith("update")], [], "update lines")
        equal(session_command(session, "count"), counted, "requests at the feed on port %d" % port)
        equal(tests.snapshot(folder), before, "the launcher's folder")

    @case
    def update_staged_and_run_at_the_next_start(session):
        folder = app_folder(session, "staged")
        exe = os.path.join(folder, "kavrona-launcher.exe")
        launcher = tests.read(exe)
        texts = run_window(session, folder, "update-staged", {"KV_DEV_UPDATE_FEED": url(session, "good")})
        tests.expect_in_order(texts, [r"window created, .*", r"update check started: feed at .*",
                                      r"update 0\.29\.0 staged; used at the next start", r"exit 0"])
        equal(sorted(os.listdir(folder)), ["kavrona-launcher.exe", "kavrona-launcher.exe.old"], "files")
        check(tests.read(exe) == tests.read(feed["release"]), "the executable is not the feed's release")
        check(tests.read(exe + ".old") == launcher, "the .old file is not the launcher that ran")
        # The next start runs the new file: the platform probe, which without arguments says how
        # it is used.
        finished = subprocess.run([tests.WINE64, exe], env=session.environment(), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120)
        check(b"usage: kv-platform-probe" in finished.stderr, "the next start did not run the new file: %r"
              % finished.stderr[-400:])

    @case
    def update_end_waits_for_a_held_swap(session):
        folder = app_folder(session, "held")
        exe = os.path.join(folder, "kavrona-launcher.exe")
        launcher = tests.read(exe)
        # The development build holds the swap between its renames until the end begins: the fake
        # browser's close of the window ends the run then.
        texts = run_window(session, folder, "update-held", {"KV_DEV_UPDATE_FEED": url(session, "good"),
                                                            "KV_DEV_UPDATE_HOLD_SWAP": "1"})
        tests.expect_in_order(texts, [r"update check started: feed at .*",
                                      r"update: the swap is held until the end begins", r"exit 0"])
        equal(sorted(os.listdir(folder)), ["kavrona-launcher.exe", "kavrona-launcher.exe.old"], "files")
        check(tests.read(exe) == tests.read(feed["release"]), "the executable is not the feed's release")
        check(tests.read(exe + ".old") == launcher, "the .old file is not the launcher that ran")

    @case
    def update_leftover_old_image_removed_at_the_next_start(session):
        folder = app_folder(session, "leftover")
        old = os.path.join(folder, "kavrona-launcher.exe.old")
        shutil.copyfile(session.exe, old)
        for name in [".kavrona-update-123", ".kavrona-update-98765"]:
            with open(os.path.join(folder, name), "wb") as cut_short:
                cut_short.write(b"part of a download")
        texts = run_window(session, folder, "update-leftover", {})
        check("update: the previous launcher image removed" in texts, "no removal line in %r" % texts)
        check("update: unfinished downloads removed: 2" in texts, "no download removal line in %r" % texts)
        equal(sorted(os.listdir(folder)), ["kavrona-launcher.exe"], "files")

    def session_command(session, line):
        process = next(p for p in session.processes
                       if p.args[1:2] == [os.path.join(tests.SOURCE, "tools", "release-feed", "release_feed.py")])
        process.stdin.write(line + "\n")
        process.stdin.flush()
        return process.stdout.readline().strip()
