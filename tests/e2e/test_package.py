"""The Debian package and the service protocol.

The package (dpkg-buildpackage's, made by ctest's package.build) must pass lintian without an
error or a warning. It is installed with the real dpkg, into overlays of this sandbox's /usr,
/etc and /var whose upper layers live on a tmpfs (the host's system is never touched: a
throwaway root): its files and modes, its manual page (found by man), its unit (checked by
systemd-analyze), debhelper's maintainer scripts against a model of systemd, and a node's
config.yaml and database, which install, upgrade from an older version, reinstall, downgrade,
removal and purge must all leave byte for byte as they were. The installed binary then runs
under the unit's file-system rules (everything read-only but ReadWritePaths).

The notify protocol: a unix datagram socket as NOTIFY_SOCKET, as systemd gives it to a
Type=notify service: READY=1 once the API answers, WATCHDOG=1 at half of WATCHDOG_USEC, and
EXTEND_TIMEOUT_USEC while a store's migration runs before it.
"""

import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import threading
import time
import unittest

from harness import (AGENT_DIR, CONFIG_PATH, DB_PATH, VERSION, WORK_DIR, SingleAgentCase,
                     db_query)

PACKAGE = os.environ.get("TARVO_E2E_PACKAGE", "")
# Where the releases before debhelper had it too: moving a file between /lib and /usr/lib loses
# it on a merged /usr when the package is downgraded (dpkg deletes the old path, the same file).
UNIT = "/usr/lib/systemd/system/tarvo-agent.service"
BINARY = "/usr/bin/tarvo-agent"
DOC = "/usr/share/doc/tarvo-agent"
MANUAL = "/usr/share/man/man8/tarvo-agent.8.gz"
WANTS = "/etc/systemd/system/multi-user.target.wants/tarvo-agent.service"
RULES = "/usr/share/tarvo-agent/prometheus/tarvo-agent.rules.yml"
DASHBOARD = "/usr/share/tarvo-agent/grafana/tarvo-agent.json"
# The repository's copies, staged by the sandbox beside this file.
PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packaging")
OVERLAID = ("/usr", "/etc", "/var")
SCRATCH = "/dev/shm/package-test"
DPKG_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"}


def unit_settings(text):
    """The unit's Key=Value lines (comments and sections dropped), last value wins."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")):
            continue
        key, _, value = line.partition("=")
        settings[key] = value
    return settings


def tree_snapshot(root):
    """Every entry under root: relative path -> (type and mode, sha256 of a file's bytes)."""
    snapshot = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            digest = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            snapshot[os.path.relpath(path, root)] = (oct(info.st_mode), digest)
    snapshot["."] = (oct(os.lstat(root).st_mode), None)
    return snapshot


@unittest.skipUnless(PACKAGE, "TARVO_E2E_PACKAGE names no package (ctest's package.build makes it)")
class PackageTest(SingleAgentCase):
    def setUp(self):
        super().setUp()
        # Fresh overlays per test: dpkg's database and the installed files start empty each time.
        os.makedirs(SCRATCH, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", SCRATCH], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", SCRATCH], check=False)
        for target in OVERLAID:
            name = target.strip("/")
            upper, work = SCRATCH + "/" + name, SCRATCH + "/" + name + ".work"
            os.makedirs(upper)
            os.makedirs(work)
            subprocess.run(
                ["mount", "-t", "overlay", "overlay", "-o",
                 "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target],
                check=True,
            )
            self.addCleanup(subprocess.run, ["umount", "-l", target], check=False)

    def dpkg(self, *args, path=None):
        env = dict(DPKG_ENV, PATH=path) if path else DPKG_ENV
        done = subprocess.run(["dpkg", "--log=/dev/null"] + list(args),
                              env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, "dpkg %s:\n%s%s" % (args, done.stdout, done.stderr))
        return done.stdout

    def package_status(self):
        done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", "tarvo-agent"],
                              env=DPKG_ENV, capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else None

    def repackaged(self, version):
        """The same package under another version, to upgrade from or to."""
        tree = os.path.join(WORK_DIR, "repack-" + version)
        subprocess.run(["dpkg-deb", "-R", PACKAGE, tree], check=True)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control, encoding="utf-8") as f:
            text = f.read()
        with open(control, "w", encoding="utf-8") as f:
            f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
        out = os.path.join(WORK_DIR, "tarvo-agent_%s.deb" % version)
        subprocess.run(["dpkg-deb", "-b", "--root-owner-group", tree, out], check=True,
                       capture_output=True)
        return out

    def start_installed_agent(self, sandboxed=False):
        agent = self.new_agent()
        agent.binary = BINARY
        if sandboxed:
            agent.binary = self.unit_file_system_wrapper()
        agent.start()
        agent.wait_ready()
        return agent

    def unit_file_system_wrapper(self):
        """A launcher that applies the unit's ProtectSystem=strict and ReadWritePaths= in a mount
        namespace of its own, then execs the installed binary (same process: signals and the
        death signal still reach the agent)."""
        with open(UNIT, encoding="utf-8") as f:
            settings = unit_settings(f.read())
        self.assertEqual(settings["ProtectSystem"], "strict")
        writable = [p.lstrip("-") for p in settings["ReadWritePaths"].split()]
        script = ["set -e"]
        # Every mount read-only, as ProtectSystem=strict leaves the tree (but /dev, /proc, /sys).
        script.append(
            "for m in $(awk '{print $5}' /proc/self/mountinfo | sort -u); do case $m in "
            "/dev|/dev/*|/proc|/proc/*|/sys|/sys/*) ;; "
            "*) mount -o remount,bind,ro \"$m\" 2>/dev/null || true ;; esac; done")
        for path in writable:
            script.append('if [ -e "%s" ]; then mount --bind "%s" "%s"; '
                          'mount -o remount,bind,rw "%s"; fi' % (path, path, path, path))
        script.append('exec "%s"' % BINARY)
        inner = "\n".join(script)
        wrapper = os.path.join(WORK_DIR, "strict-launcher")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec unshare --mount --propagation private -- /bin/sh -c '%s'\n"
                    % inner.replace("'", "'\\''"))
        os.chmod(wrapper, 0o755)
        return wrapper

    def create_key(self, agent):
        status, _, body = agent.request("POST", "/api/users", {})
        self.assertEqual(status, 200, body)
        return re.search(rb'"uuid":"([0-9a-f-]{36})"', body).group(1).decode()

    # -- tests

    def test_fresh_install_places_files_with_their_modes_and_writes_no_configuration(self):
        shutil.rmtree(AGENT_DIR)
        self.dpkg("-i", PACKAGE)
        self.assertEqual(self.package_status(), "ii " + VERSION)

        listed = {p for p in self.dpkg("-L", "tarvo-agent").split() if os.path.isfile(p)}
        self.assertEqual(listed, {BINARY, UNIT, DOC + "/README.md.gz", DOC + "/config.yaml.example",
                                  DOC + "/copyright", DOC + "/changelog.gz", MANUAL, RULES,
                                  DASHBOARD})
        for path, mode in ((BINARY, 0o755), (UNIT, 0o644), (DOC + "/config.yaml.example", 0o644),
                           (MANUAL, 0o644), (RULES, 0o644), (DASHBOARD, 0o644)):
            info = os.stat(path)
            self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (mode, 0, 0),
                             path)
        # The operators' files, as the repository has them.
        for installed, source in ((RULES, "prometheus/tarvo-agent.rules.yml"),
                                  (DASHBOARD, "grafana/tarvo-agent.json"),
                                  (UNIT, "tarvo-agent.service")):
            with open(installed, "rb") as a, open(os.path.join(PACKAGING, source), "rb") as b:
                self.assertEqual(a.read(), b.read(), installed)

        # postinst made the directory for the operator's files, private to root, and left it empty.
        info = os.stat(AGENT_DIR)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o750, 0))
        self.assertEqual(os.listdir(AGENT_DIR), [])

        depends = subprocess.run(["dpkg-query", "-W", "-f=${Depends}", "tarvo-agent"],
                                 env=DPKG_ENV, capture_output=True, text=True).stdout
        for library in ("libsystemd0", "libsqlite3-0", "libcurl4", "libyaml-cpp0.7",
                        "libprometheus-cpp-core1.0"):
            self.assertIn(library, depends)

    def test_unit_passes_systemd_analyze_and_lets_the_agent_write_where_it_must(self):
        self.dpkg("-i", PACKAGE)
        with open(UNIT, encoding="utf-8") as f:
            settings = unit_settings(f.read())
        self.assertEqual(settings["ExecStart"], BINARY)
        self.assertEqual(settings["ExecReload"], "/bin/kill -HUP $MAINPID")
        self.assertEqual(settings["Type"], "notify")
        self.assertEqual(settings["Restart"], "on-failure")
        self.assertEqual(settings["PrivateTmp"], "no")
        # Without config.yaml a start is skipped (the postinst's start on a fresh install too).
        self.assertEqual(settings["ConditionPathExists"], CONFIG_PATH)
        self.assertGreater(int(settings["WatchdogSec"]), 0)

        # The example configuration's files lie in writable places.
        writable = [p.lstrip("-") for p in settings["ReadWritePaths"].split()]
        with open(DOC + "/config.yaml.example", encoding="utf-8") as f:
            example = f.read()
        written = [CONFIG_PATH, "/tmp/vormi_reset_2026-12"]
        written += re.findall(r"(?m)^\s+(?:config_path|path): (\S+)$", example)
        self.assertEqual(len(written), 4)
        for path in written:
            self.assertTrue(any(path.startswith(w.rstrip("/") + "/") for w in writable), path)

        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        done = subprocess.run([analyze, "verify", UNIT], capture_output=True, text=True,
                              env=DPKG_ENV, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)

    def test_configuration_and_database_survive_install_upgrade_removal_and_purge(self):
        # A node set up by hand before the package: its own directory mode and config.yaml.
        self.write_config()
        os.chmod(AGENT_DIR, 0o755)
        os.chmod(CONFIG_PATH, 0o600)
        # The release before this one (this package under a lower version) runs the node first.
        older = self.repackaged("2.0.1")
        self.dpkg("-i", older)
        agent = self.start_installed_agent()
        key = self.create_key(agent)
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        node = tree_snapshot(AGENT_DIR)
        self.assertIn("agent.db", node)
        self.assertIn("config.yaml", node)

        steps = (
            ("upgrade", ["-i", PACKAGE], "ii " + VERSION),
            ("reinstall", ["-i", PACKAGE], "ii " + VERSION),
            ("downgrade", ["-i", older], "ii 2.0.1"),
            ("upgrade again", ["-i", PACKAGE], "ii " + VERSION),
            ("remove", ["-r", "tarvo-agent"], "rc " + VERSION),
            ("install again", ["-i", PACKAGE], "ii " + VERSION),
            ("purge", ["-P", "tarvo-agent"], None),
        )
        for name, args, status in steps:
            self.dpkg(*args)
            if status is None:  # purged: dpkg knows the package no more
                self.assertIn(self.package_status(), (None, "", "un "), name)
            else:
                self.assertEqual(self.package_status(), status, name)
            installed = (status or "").startswith("ii ")
            self.assertEqual(os.path.exists(BINARY), installed, name)
            self.assertEqual(os.path.exists(UNIT), installed, name)
            self.assertEqual(tree_snapshot(AGENT_DIR), node, name)

        # The node comes back with its key once the package is back.
        self.dpkg("-i", PACKAGE)
        agent = self.start_installed_agent()
        status, _, body = agent.request("GET", "/api/users")
        self.assertEqual(status, 200)
        self.assertIn(key.encode(), body)

    def fake_systemd(self):
        """A directory for PATH with a systemctl that models what the maintainer scripts rely
        on: a unit is enabled while its multi-user.target.wants link exists, start and restart
        honour the installed unit's ConditionPathExists=, stop stops. Offline calls
        (--root=, deb-systemd-helper's preset on a first install) go to the real systemctl.
        Returns (directory, calls(), active(), set_active(bool))."""
        root = os.path.join(WORK_DIR, "fake-systemd")
        os.makedirs(os.path.join(root, "bin"))
        calls, active = os.path.join(root, "calls"), os.path.join(root, "active")
        script = r'''#!/usr/bin/python3
import json, os, re, sys
CALLS, ACTIVE, UNIT, WANTS = {calls!r}, {active!r}, {unit!r}, {wants!r}
args = sys.argv[1:]
with open(CALLS, "a") as f:
    f.write(json.dumps(args) + "\n")
if any(a.startswith("--root=") for a in args):
    os.execv("/usr/bin/systemctl", ["systemctl"] + args)
verb = next((a for a in args if not a.startswith("-")), "")
if verb == "is-enabled":
    enabled = os.path.lexists(WANTS)
    print("enabled" if enabled else "disabled")
    sys.exit(0 if enabled else 1)
if verb == "is-active":
    sys.exit(0 if os.path.exists(ACTIVE) else 3)
if verb in ("start", "restart"):
    with open(UNIT) as f:
        conditions = re.findall(r"(?m)^ConditionPathExists=(\S+)$", f.read())
    if all(os.path.exists(p) for p in conditions):
        open(ACTIVE, "w").close()
    elif os.path.exists(ACTIVE):
        os.unlink(ACTIVE)
if verb == "stop" and os.path.exists(ACTIVE):
    os.unlink(ACTIVE)
'''.format(calls=calls, active=active, unit=UNIT, wants=WANTS)
        path = os.path.join(root, "bin", "systemctl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(script)
        os.chmod(path, 0o755)

        def read_calls():
            if not os.path.exists(calls):
                return []
            with open(calls, encoding="utf-8") as f:
                return [json.loads(line) for line in f]

        def set_active(on):
            if on:
                open(active, "w").close()
            elif os.path.exists(active):
                os.unlink(active)

        return os.path.join(root, "bin"), read_calls, lambda: os.path.exists(active), set_active

    def test_maintainer_scripts_follow_debhelper_and_start_only_with_a_configuration(self):
        fake_dir, calls, active, set_active = self.fake_systemd()
        path = fake_dir + ":" + DPKG_ENV["PATH"]
        policy = "/usr/sbin/policy-rc.d"

        def actions(since):
            # What asks the running systemd to act; the queries (is-enabled, is-active), the
            # offline calls and a daemon-reload right after another are left out.
            done = []
            for argv in calls()[since:]:
                verb = next(a for a in argv if not a.startswith("-"))
                if verb in ("daemon-reload", "start", "restart", "stop") and \
                        not any(a.startswith("--root=") for a in argv) and done[-1:] != [verb]:
                    done.append(verb)
            return done

        # Not booted with systemd (this sandbox, a chroot, an image build): the unit is enabled
        # for the boot to come, systemctl is never called, purge takes the enablement away.
        self.dpkg("-i", PACKAGE, path=path)
        self.assertTrue(os.path.lexists(WANTS))
        self.dpkg("-r", "tarvo-agent", path=path)
        self.dpkg("-P", "tarvo-agent", path=path)
        self.assertEqual([c for c in calls() if not any(a.startswith("--root=") for a in c)], [])
        self.assertFalse(os.path.lexists(WANTS))

        # Booted with systemd, as the scripts see it.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", "/run/systemd"], check=False)
        os.makedirs("/run/systemd/system")
        newer = self.repackaged("2.0.3")

        def write_policy():
            # Debian's way to forbid starts (a chroot, an image build): exit status 101.
            with open(policy, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexit 101\n")
            os.chmod(policy, 0o755)

        def disable_and_stop():  # systemctl disable --now, by the operator
            os.unlink(WANTS)
            set_active(False)

        def enable_and_start():  # systemctl enable --now, by the operator
            os.symlink(UNIT, WANTS)
            set_active(True)

        steps = (
            # (what, dpkg arguments, before it, systemd's actions, enabled, running after it)
            ("first install, policy-rc.d forbids starts", ["-i", PACKAGE], write_policy,
             ["daemon-reload"], True, False),
            ("purge, installed", ["-P", "tarvo-agent"], lambda: os.unlink(policy),
             ["stop", "daemon-reload"], False, False),
            ("first install, no config.yaml: the unit's condition holds the start back",
             ["-i", PACKAGE], None, ["daemon-reload", "start"], True, False),
            ("reinstall once config.yaml is written", ["-i", PACKAGE], self.write_config,
             ["daemon-reload", "restart"], True, True),
            ("upgrade, running", ["-i", newer], None, ["daemon-reload", "restart"], True, True),
            ("downgrade, disabled and stopped by the operator", ["-i", PACKAGE],
             disable_and_stop, ["daemon-reload"], False, False),
            ("remove, enabled and running", ["-r", "tarvo-agent"], enable_and_start,
             ["stop", "daemon-reload"], True, False),
            ("purge", ["-P", "tarvo-agent"], None, ["daemon-reload"], False, False),
        )
        for what, args, before, expected, enabled, running in steps:
            if before:
                before()
            since = len(calls())
            self.dpkg(*args, path=path)
            self.assertEqual(actions(since), expected, what)
            self.assertEqual(os.path.lexists(WANTS), enabled, what)
            self.assertEqual(active(), running, what)
        self.assertTrue(os.path.exists(CONFIG_PATH))

    def test_lintian_finds_no_error_and_no_warning(self):
        lintian = shutil.which("lintian")
        if not lintian:
            self.fail("lintian is not installed (scripts/install-deps installs it)")
        done = subprocess.run([lintian, "--fail-on", "error,warning", PACKAGE], env=DPKG_ENV,
                              capture_output=True, text=True, timeout=240)
        tags = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual((done.returncode, tags), (0, []), done.stdout + done.stderr)

    def test_manual_page_is_installed_for_man_and_covers_every_configuration_key(self):
        self.dpkg("-i", PACKAGE)
        env = dict(DPKG_ENV, MANWIDTH="100", MAN_KEEP_FORMATTING="0")
        done = subprocess.run(["man", "--warnings", "--nh", "-P", "cat", "tarvo-agent"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        page = re.sub(".\x08", "", done.stdout)  # man's bold and underline by overstriking
        # Without hyphenation (--nh) a line ends in "-" only after a hyphen of the text itself.
        page = re.sub(r"-\n\s+", "-", page)
        self.assertIn("tarvo-agent - TARVO node agent for sing-box", page)
        for section in ("CONFIGURATION", "FILES", "SIGNALS", "EXIT STATUS", "LOG",
                        "PROMETHEUS AND GRAFANA"):
            self.assertRegex(page, r"(?m)^%s$" % section)
        self.assertIn("tarvo-agent %s" % VERSION, page)

        # The page and the README ship side by side and must not drift apart: every key of the
        # README's configuration table, every alert of the packaged rules, every path the
        # package installs for the operator.
        with gzip.open(DOC + "/README.md.gz", "rt", encoding="utf-8") as f:
            readme = f.read()
        keys = re.findall(r"(?m)^\| `(\w+)` \| `(\w+)` \| ([^|]+) \|", readme)
        self.assertGreater(len(keys), 15)
        for section, key, kind in keys:
            self.assertRegex(page, r"(?m)^\s+(\S+, )?%s(, \S+)? \(%s, default" % (key, kind.strip()),
                             "%s.%s" % (section, key))
            self.assertIn(section, page)
        with open(RULES, encoding="utf-8") as f:
            alerts = re.findall(r"(?m)^\s+- alert: (\w+)$", f.read())
        self.assertGreater(len(alerts), 5)
        for alert in alerts:
            self.assertIn(alert, page)
        for path in (CONFIG_PATH, RULES, DASHBOARD, DOC + "/config.yaml.example"):
            self.assertIn(path, page)

    def test_installed_agent_runs_with_the_file_system_the_unit_gives_it(self):
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        self.dpkg("-i", PACKAGE)
        self.write_config()
        agent = self.start_installed_agent(sandboxed=True)
        # Outside ReadWritePaths nothing is writable...
        probe = subprocess.run(
            ["nsenter", "-t", str(agent.proc.pid), "-m", "--", "touch", "/usr/tarvo-probe"],
            capture_output=True, text=True)
        self.assertNotEqual(probe.returncode, 0)
        self.assertIn("Read-only file system", probe.stderr)
        # ...and the agent still writes its database, sing-box's file and its backup.
        first = self.create_key(agent)
        second = self.create_key(agent)
        self.assertEqual(db_query("SELECT count(*) FROM users")[0][0], 2)
        document = self.config["singbox"]["config_path"]
        with open(document, "rb") as f:
            served = f.read()
        self.assertIn(first.encode(), served)
        self.assertIn(second.encode(), served)
        self.assertTrue(os.path.exists(document + ".backup"))
        self.assertTrue(agent.running())


class NotifyListener:
    """systemd's side of the notify protocol: a unix datagram socket, messages timestamped."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []  # (time.monotonic(), text)
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            with self.lock:
                self.messages.append((time.monotonic(), data.decode("utf-8", "replace")))

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()

    def received(self, text=None):
        with self.lock:
            return [(at, m) for at, m in self.messages if text is None or m == text]

    def wait_for(self, text, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.received(text)
            if len(got) >= count:
                return got
            time.sleep(0.02)
        raise AssertionError("%d x %r not received in %ss: %r" % (count, text, timeout,
                                                                   self.received()))


class NotifyTest(SingleAgentCase):
    def listen(self):
        listener = NotifyListener(os.path.join(WORK_DIR, "notify.sock"))
        self.addCleanup(listener.stop)
        return listener

    def start_notified(self, listener, watchdog_usec=None):
        self.write_config()
        agent = self.new_agent()
        agent.env["NOTIFY_SOCKET"] = listener.path
        if watchdog_usec is not None:
            agent.env["WATCHDOG_USEC"] = str(watchdog_usec)
        return agent.start()

    def test_ready_once_the_api_answers_then_watchdog_pings_at_half_the_interval(self):
        listener = self.listen()
        agent = self.start_notified(listener, watchdog_usec=2_000_000)
        ready = listener.wait_for("READY=1")
        # By the time systemd hears READY=1 the API answers.
        status, _, body = agent.request("GET", "/check")
        self.assertEqual(status, 200, body)
        log = agent.log_lines()
        self.assertIn("Running in EXIT mode (direct)", log)

        pings = listener.wait_for("WATCHDOG=1", count=4, timeout=15)
        self.assertEqual(len(listener.received("READY=1")), 1)
        times = [ready[0][0]] + [at for at, _ in pings[:4]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # About every second, each well inside the 2 s that systemd waits.
        self.assertLess(max(gaps), 2.0, gaps)
        self.assertTrue(0.7 < sum(gaps) / len(gaps) < 1.5, gaps)
        self.assertIn("Starting service watchdog (ping every 1s)...", agent.log_lines())

    def test_without_a_watchdog_only_ready_is_sent_and_nothing_is_logged(self):
        listener = self.listen()
        agent = self.start_notified(listener)
        listener.wait_for("READY=1")
        agent.wait_ready()
        self.assertEqual(agent.request("GET", "/check")[0], 200)
        self.assertEqual([m for _, m in listener.received()], ["READY=1"])
        self.assertFalse(any("watchdog" in line.lower() for line in agent.log_lines()))

    def test_a_store_to_migrate_extends_the_start_time_out_before_ready(self):
        # A store of an older agent: raw rows and no totals, never converted to incremental
        # auto-vacuum. Both steps announce their longer allowance at their first statement steps.
        con = sqlite3.connect(DB_PATH)
        try:
            con.executescript("""
                CREATE TABLE traffic (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT,
                    domain TEXT, bytes INTEGER, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP);
                CREATE INDEX idx_traffic_uuid ON traffic(uuid);
                WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
                INSERT INTO traffic (uuid, domain, bytes, timestamp)
                    SELECT 'key-' || (i % 500), 'd' || (i % 40) || '.example', i,
                           datetime('now', '-' || (i % 10000) || ' minutes') FROM n;
            """)
        finally:
            con.close()
        self.assertEqual(db_query("PRAGMA auto_vacuum"), [(0,)])
        listener = self.listen()
        agent = self.start_notified(listener)
        listener.wait_for("READY=1")
        agent.wait_ready()
        messages = [m for _, m in listener.received()]
        self.assertEqual(messages[-1], "READY=1", messages)
        extensions = messages[:-1]
        self.assertGreaterEqual(len(extensions), 2, messages)  # the build's and the conversion's
        for message in extensions:
            name, _, value = message.partition("=")
            self.assertEqual(name, "EXTEND_TIMEOUT_USEC", messages)
            # Three 5 s intervals, and more for the sorts and copies that run no statement step.
            self.assertGreaterEqual(int(value), 15_000_000, messages)
        self.assertIn("Traffic totals built from 50000 rows", agent.log_lines())
        self.assertEqual(db_query("PRAGMA auto_vacuum"), [(2,)])

        # The next start has nothing to migrate: READY=1 alone.
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        before = len(listener.received())
        again = self.new_agent()
        again.env["NOTIFY_SOCKET"] = listener.path
        again.start()
        listener.wait_for("READY=1", count=2)
        self.assertEqual([m for _, m in listener.received()[before:]], ["READY=1"])

    def test_without_notify_socket_no_watchdog_starts(self):
        # WATCHDOG_USEC alone (no socket to ping): not under systemd, nothing changes.
        self.write_config()
        agent = self.new_agent()
        agent.env["WATCHDOG_USEC"] = "1000000"
        agent.start().wait_ready()
        self.assertEqual(agent.request("GET", "/check")[0], 200)
        self.assertFalse(any("watchdog" in line.lower() for line in agent.log_lines()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
