"""The agent's spine: configuration and start-up failures, banner, signals, schema, the API frame
(public check, allow-list, 404 and redirects), health and info."""

import datetime
import os
import re
import signal
import socket
import sqlite3
import threading
import time
import unittest

from harness import (
    DB_PATH,
    DELETE,
    RFC3339,
    Raw,
    E2ETestCase,
    free_port,
    local_now,
    db_query,
    parse_response,
)

SERVER_ID = "e2e-node-1"
SERVER_IP = "192.0.2.10"
LISTED = "127.0.0.1"
UNLISTED = "127.0.0.2"

TABLES = [
    "users",
    "routers",
    "traffic",
    "traffic_monthly",
    "sync_queue",
    "system_metrics",
    "system_metrics_5min",
    "system_metrics_hourly",
    "poll_state",
    "poll_connections",
    "traffic_keys",
    "traffic_key_domains",
    "traffic_domains",
    "traffic_key_hours",
    "traffic_key_blocks",
    "traffic_summary_state",
    "traffic_reset_progress",
]
INDEXES = [
    "idx_traffic_timestamp",
    "idx_traffic_monthly_month",
    "idx_sync_status",
    "idx_metrics_timestamp",
    "idx_metrics_5min_timestamp",
    "idx_metrics_hourly_timestamp",
]


def db_execute(statements):
    """Runs (sql, params) pairs in one transaction on the agent's database."""
    con = sqlite3.connect(DB_PATH, timeout=10)
    try:
        with con:
            for sql, params in statements:
                con.execute(sql, params)
    finally:
        con.close()


def assert_check_body(test, body, server_id=SERVER_ID):
    text = body.decode("utf-8")
    m = re.fullmatch(
        "\u2713 Server Online\nVPS: %s\nTime: (\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})\n"
        % re.escape(server_id),
        text,
    )
    test.assertIsNotNone(m, repr(text))
    # Local time, not UTC.
    shown = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    test.assertLess(abs((shown - datetime.datetime.now()).total_seconds()), 60)


def assert_health_body(test, text, sing_box, active_users=0, server_id=SERVER_ID):
    m = re.fullmatch(
        '\\{"active_users":%d,"server_id":"%s","server_time":"(%s)","sing_box":"%s",'
        '"status":"healthy"\\}'
        % (active_users, re.escape(server_id), RFC3339.pattern, re.escape(sing_box)),
        text,
    )
    test.assertIsNotNone(m, text)
    shown = datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00"))
    now = local_now()
    test.assertEqual(shown.utcoffset(), now.utcoffset(), "server_time is not local time")
    test.assertEqual(m.group(1).endswith("Z"), now.utcoffset() == datetime.timedelta(0))
    test.assertLess(abs((shown - now).total_seconds()), 60)


def stop(agent):
    agent.signal(signal.SIGTERM)
    return agent.wait(10)


class StartupFailureTest(E2ETestCase):
    def assert_single_fatal_line(self, status, lines, prefix):
        self.assertEqual(status, 1, lines)
        self.assertEqual(len(lines), 1, lines)
        # The error text follows the colon directly.
        self.assertRegex(lines[0], "^" + re.escape(prefix) + r"\S")

    def test_missing_config_file(self):
        status, lines = self.run_agent_to_exit()
        self.assert_single_fatal_line(status, lines, "Failed to load config:")
        self.assertFalse(os.path.exists(DB_PATH))

    def test_undecodable_config(self):
        cases = {
            "server_port as quoted text": {"singbox": {"server_port": "443"}},
            "is_donor as quoted text": {"singbox": {"is_donor": "true"}},
            "server_port as a mapping": {"singbox": {"server_port": {"value": 443}}},
            "unclosed flow sequence": "server:\n  port: [8080\n",
            "bad indentation": "server:\n    port: 8080\n  whitelist_ips: []\n",
            "unterminated quote": 'pelmar:\n  url: "http://127.0.0.1\n',
        }
        for name, config in cases.items():
            with self.subTest(name):
                if isinstance(config, str):
                    self.write_config_text(config)
                else:
                    self.write_config(config)
                status, lines = self.run_agent_to_exit()
                self.assert_single_fatal_line(status, lines, "Failed to load config:")
                self.assertFalse(os.path.exists(DB_PATH))

    def test_database_directory_missing(self):
        self.write_config(database={"path": "/opt/nodir/agent.db"})
        status, lines = self.run_agent_to_exit()
        self.assert_single_fatal_line(status, lines, "Failed to init database:")
        self.assertFalse(os.path.exists("/opt/nodir"))

    def test_port_in_use(self):
        self.write_config()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", int(self.port)))
            taken.listen()
            agent = self.new_agent().start()
            status = agent.wait(10)
        lines = agent.log_lines()
        self.assertEqual(status, 1, lines)
        # Background tasks may have logged before the listen failure.
        fatal = [l for l in lines if l.startswith("Failed to start server:")]
        self.assertEqual(len(fatal), 1, lines)
        self.assertRegex(fatal[0], r"^Failed to start server:\S")
        self.assertNotIn("Shutting down TARVO Agent...", lines)


class LifecycleTest(E2ETestCase):
    def banner(self, agent):
        mode_line = agent.wait_for_log("Running in ")
        lines = agent.log_lines()
        start = [i for i, l in enumerate(lines) if l.startswith("Starting TARVO Agent ")]
        domain = [i for i, l in enumerate(lines) if l.startswith("Domain: ")]
        mode = [i for i, l in enumerate(lines) if l.startswith("Running in ")]
        self.assertEqual((len(start), len(domain), len(mode)), (1, 1, 1), lines)
        self.assertLess(start[0], domain[0], lines)
        self.assertLess(domain[0], mode[0], lines)
        return lines[start[0]], lines[domain[0]], mode_line

    def test_banner_per_mode(self):
        donor = {
            "type": "vormi",
            "ip": "192.0.2.50",
            "port": 8443,
            "uuid": "0b7e1c2a-4d5f-4e6a-9b8c-7d6e5f4a3b2c",
            "domain": "donor.e2e.test",
            "ws_path": "/chain",
            "public_key": "pk",
            "server_name": "sni.e2e.test",
            "short_id": "ab12",
        }
        cases = [
            ("exit", {"is_donor": False}, "Running in EXIT mode (direct)"),
            ("donor without target", {"is_donor": True}, "Running in EXIT mode (direct)"),
            (
                "donor with null target",
                {"is_donor": True, "donor_target": None},
                "Running in EXIT mode (direct)",
            ),
            (
                "target but not donor",
                {"is_donor": False, "donor_target": donor},
                "Running in EXIT mode (direct)",
            ),
            (
                "cascade",
                {"is_donor": True, "donor_target": donor},
                "Running in CASCADE mode -> 192.0.2.50:8443 (domain: donor.e2e.test)",
            ),
        ]
        for name, singbox, expected_mode in cases:
            with self.subTest(name):
                self.write_config(singbox=dict(singbox, domain="banner.e2e.test"))
                agent = self.start_agent()
                start, domain, mode = self.banner(agent)
                self.assertEqual(start, "Starting TARVO Agent v2.0.2 on port %s" % self.port)
                self.assertEqual(domain, "Domain: banner.e2e.test")
                self.assertEqual(mode, expected_mode)
                self.assertEqual(stop(agent), 0)
                self.assertEqual(agent.stdout_text(), "")

    def test_port_as_number_or_text(self):
        for name, as_yaml in (("plain number", Raw), ("quoted text", str)):
            with self.subTest(name):
                port = free_port()
                self.write_config(server={"port": as_yaml(str(port))})
                agent = self.start_agent()
                start, _, _ = self.banner(agent)
                self.assertEqual(start, "Starting TARVO Agent v2.0.2 on port %d" % port)
                status, _, _ = agent.request("GET", "/check")
                self.assertEqual(status, 200)
                self.assertEqual(stop(agent), 0)

    def test_minimal_config_with_unknown_keys(self):
        port = free_port()
        self.write_config_text(
            "server:\n"
            "  port: %d\n"
            "  read_timeout: 30s\n"
            "database:\n"
            '  path: "/opt/tarvo-agent/agent.db"\n'
            "extras:\n"
            "  anything: [1, 2]\n" % port
        )
        self.port = port
        agent = self.start_agent()
        start, domain, mode = self.banner(agent)
        self.assertEqual(start, "Starting TARVO Agent v2.0.2 on port %d" % port)
        self.assertEqual(domain, "Domain: ")
        self.assertEqual(mode, "Running in EXIT mode (direct)")
        # No allow-list, no server id.
        self.assertEqual(agent.request("GET", "/api/health")[0], 403)
        status, _, body = agent.request("GET", "/check")
        self.assertEqual(status, 200)
        self.assertTrue(body.decode("utf-8").startswith("\u2713 Server Online\nVPS: \nTime: "))
        self.assertEqual(stop(agent), 0)

    def test_stop_signal_exits_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                self.write_config()
                agent = self.start_agent()
                agent.wait_for_log("Running in ")
                agent.signal(sig)
                self.assertEqual(agent.wait(10), 0)
                lines = agent.log_lines()
                self.assertEqual(lines.count("Shutting down TARVO Agent..."), 1, lines)

    def test_second_signal_changes_nothing(self):
        self.write_config()
        agent = self.start_agent()
        agent.wait_for_log("Running in ")
        agent.signal(signal.SIGTERM)
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(10), 0)
        lines = agent.log_lines()
        self.assertEqual(lines.count("Shutting down TARVO Agent..."), 1, lines)


class SchemaTest(E2ETestCase):
    def test_first_and_second_start(self):
        self.write_config()
        self.assertFalse(os.path.exists(DB_PATH))
        for run in ("first", "second"):
            with self.subTest(run):
                agent = self.start_agent()
                self.assertTrue(os.path.exists(DB_PATH))
                con = sqlite3.connect(DB_PATH, timeout=10)
                try:
                    self.assertEqual(con.execute("PRAGMA journal_mode").fetchone()[0], "wal")
                    names = dict(
                        con.execute(
                            "SELECT name, type FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"
                        ).fetchall()
                    )
                    tables = {n for n, t in names.items() if t == "table"}
                    self.assertTrue(set(TABLES) <= tables, tables)
                    # domain_stats appears only once domain totals are first refreshed.
                    self.assertTrue(tables - set(TABLES) <= {"domain_stats"}, tables)
                    for index in INDEXES:
                        self.assertEqual(names.get(index), "index", index)
                    columns = [row[1] for row in con.execute("PRAGMA table_info(users)")]
                    self.assertEqual(
                        columns,
                        [
                            "uuid",
                            "created_at",
                            "expires_at",
                            "is_active",
                            "router_id",
                            "email",
                            "router_name",
                        ],
                    )
                finally:
                    con.close()
                self.assertEqual(stop(agent), 0)
                lines = agent.log_lines()
                self.assertFalse([l for l in lines if "Migration warning" in l], lines)
                self.assertFalse([l for l in lines if "Converting the database" in l], lines)
        con = sqlite3.connect(DB_PATH, timeout=10)
        try:
            self.assertEqual(con.execute("PRAGMA auto_vacuum").fetchone()[0], 2)  # incremental
        finally:
            con.close()

    def test_a_store_of_an_older_agent_is_converted_to_incremental_vacuum_once(self):
        self.write_config()
        con = sqlite3.connect(DB_PATH, timeout=10)
        try:
            con.execute("PRAGMA journal_mode=WAL")
            con.execute("CREATE TABLE users (uuid TEXT PRIMARY KEY, created_at DATETIME DEFAULT "
                        "CURRENT_TIMESTAMP, expires_at DATETIME, is_active BOOLEAN DEFAULT 1, "
                        "router_id TEXT, email TEXT)")
            with con:
                con.execute("INSERT INTO users (uuid) VALUES ('k-before-upgrade')")
            self.assertEqual(con.execute("PRAGMA auto_vacuum").fetchone()[0], 0)
        finally:
            con.close()
        conversion = ("Converting the database to incremental auto-vacuum (a one-time full "
                      "compaction, this may take a few minutes)...")
        for run, expected in (("upgrade", 1), ("next start", 0)):
            with self.subTest(run):
                agent = self.start_agent()
                self.assertEqual(stop(agent), 0)
                lines = agent.log_lines()
                self.assertEqual(lines.count(conversion), expected, lines)
                # Before the banner: nothing else runs while the file is rewritten.
                if expected:
                    self.assertLess(lines.index(conversion),
                                    lines.index("Starting TARVO Agent v2.0.2 on port %s"
                                                % self.config["server"]["port"]), lines)
                self.assertFalse([l for l in lines if "Migration warning" in l], lines)
                self.assertEqual(db_query("PRAGMA auto_vacuum"), [(2,)])
                self.assertEqual(db_query("SELECT uuid FROM users"), [("k-before-upgrade",)])


class FrameTest(E2ETestCase):
    """One agent with the default allow-list ["127.0.0.1"] per test."""

    def setUp(self):
        super().setUp()
        self.write_config()
        self.agent = self.start_agent()

    def test_check_is_public(self):
        for source in (LISTED, UNLISTED, "127.0.0.3"):
            with self.subTest(source):
                status, headers, body = self.agent.request("GET", "/check", source_ip=source)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
                assert_check_body(self, body)

    def test_check_other_methods(self):
        cases = [
            ("HEAD", UNLISTED, 403, b""),
            ("POST", UNLISTED, 403, b""),
            ("POST", LISTED, 404, b"404 page not found"),
            ("HEAD", LISTED, 404, b""),
        ]
        for method, source, expected_status, expected_body in cases:
            with self.subTest(method=method, source=source):
                status, _, body = self.agent.request(method, "/check", source_ip=source)
                self.assertEqual(status, expected_status)
                self.assertEqual(body, expected_body)

    def test_allow_list_ignores_forwarding_headers(self):
        cases = [
            (LISTED, {}, 200),
            (UNLISTED, {}, 403),
            (UNLISTED, {"X-Forwarded-For": LISTED}, 403),
            (UNLISTED, {"X-Real-IP": LISTED}, 403),
            (UNLISTED, {"Forwarded": "for=" + LISTED}, 403),
        ]
        for source, headers, expected in cases:
            with self.subTest(source=source, headers=headers):
                status, _, body = self.agent.request(
                    "GET", "/api/health", headers=headers, source_ip=source
                )
                self.assertEqual(status, expected)
                if expected == 403:
                    self.assertEqual(body, b"")

    def test_unmatched_requests(self):
        cases = [
            ("GET", "/api/nothing", LISTED, 404, b"404 page not found"),
            ("GET", "/api/nothing", UNLISTED, 403, b""),
            ("GET", "/", LISTED, 404, b"404 page not found"),
            ("POST", "/api/health", LISTED, 404, b"404 page not found"),
            ("POST", "/api/health", UNLISTED, 403, b""),
            ("DELETE", "/api/info", LISTED, 404, b"404 page not found"),
        ]
        for method, path, source, expected_status, expected_body in cases:
            with self.subTest(method=method, path=path, source=source):
                status, _, body = self.agent.request(method, path, source_ip=source)
                self.assertEqual(status, expected_status)
                self.assertEqual(body, expected_body)

    def test_trailing_slash_redirects_before_allow_list(self):
        cases = [
            ("/api/health/", "/api/health"),
            ("/api/info/", "/api/info"),
            ("/check/", "/check"),
        ]
        for path, target in cases:
            for source in (LISTED, UNLISTED):
                with self.subTest(path=path, source=source):
                    status, headers, _ = self.agent.request("GET", path, source_ip=source)
                    self.assertEqual(status, 301)
                    self.assertEqual(headers.get("location"), target)

    def test_trailing_slash_redirects_other_methods_with_307(self):
        cases = [
            ("POST", "/api/users/", "/api/users"),
            ("PUT", "/api/users/batch/", "/api/users/batch"),
            ("POST", "/api/config/reload/?x=1", "/api/config/reload?x=1"),
        ]
        for method, path, target in cases:
            for source in (LISTED, UNLISTED):
                with self.subTest(method=method, path=path, source=source):
                    status, headers, _ = self.agent.request(method, path, source_ip=source)
                    self.assertEqual(status, 307)
                    self.assertEqual(headers.get("location"), target)

    def test_unlisted_big_body_answered_without_reading_it(self):
        head = (
            b"POST /api/users HTTP/1.1\r\n"
            b"Host: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\n"
            b"Content-Length: 52428800\r\n"
            b"\r\n"
        )
        started = time.monotonic()
        answer = self.agent.raw(head + b'{"uuid":"' + b"a" * 4000, source_ip=UNLISTED, timeout=5)
        elapsed = time.monotonic() - started
        self.assertTrue(answer, "no answer before the body was complete")
        status, _, body = parse_response(answer)
        self.assertEqual(status, 403)
        self.assertEqual(body, b"")
        self.assertLess(elapsed, 4)

    def test_slow_clients_do_not_delay_others(self):
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for i in range(50):
            idle.append(self.agent.connect(source_ip="127.0.0.%d" % (10 + i % 5)))
        dribbler = self.agent.connect(source_ip="127.0.0.20")
        idle.append(dribbler)
        done = threading.Event()
        self.addCleanup(done.set)

        def dribble():
            for byte in b"GET /check HTTP/1.1\r\nHost: x\r\n\r\n":
                if done.wait(1):
                    return
                try:
                    dribbler.send(bytes([byte]))
                except OSError:
                    return

        threading.Thread(target=dribble, daemon=True).start()
        time.sleep(1.5)  # let the dribbler start its request
        started = time.monotonic()
        status, _, body = self.agent.request("GET", "/check", source_ip=UNLISTED, timeout=5)
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith("\u2713 Server Online\n".encode("utf-8")))
        self.assertLess(time.monotonic() - started, 5)

    def health(self, source=LISTED):
        status, headers, body = self.agent.request("GET", "/api/health", source_ip=source)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8")
        return body.decode("utf-8")

    def test_health(self):
        assert_health_body(self, self.health(), "active")
        self.assertIn(["is-active", "sing-box"], self.fake_bin.systemctl_calls())

    def test_health_reports_trimmed_systemctl_output(self):
        cases = [
            ("inactive\n", 3, "", "inactive"),
            ("failed\n", 3, "", "failed"),
            ("  activating \n\n", 3, "", "activating"),
            ("active\n", 1, "", "active"),  # the exit status is not looked at
            ("", 1, "Failed to connect to bus\n", ""),  # stderr is not the answer
        ]
        for stdout, exit_status, stderr, expected in cases:
            with self.subTest(stdout=stdout, exit=exit_status, stderr=stderr):
                self.fake_bin.set_systemctl("is-active", stdout, exit_status, stderr)
                assert_health_body(self, self.health(), expected)

    def test_info_on_empty_store(self):
        status, headers, body = self.agent.request("GET", "/api/info")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8")
        self.assertEqual(
            body.decode("utf-8"),
            '{"server_id":"%s","server_ip":"%s","stats":{"TotalUsers":0,"ActiveUsers":0,'
            '"TotalTraffic":0,"UniqueRouters":0},"version":"2.0.2"}' % (SERVER_ID, SERVER_IP),
        )

    def test_status_routes_forbidden_to_unlisted(self):
        for path in ("/api/health", "/api/info"):
            with self.subTest(path):
                status, _, body = self.agent.request("GET", path, source_ip=UNLISTED)
                self.assertEqual((status, body), (403, b""))


class UtcTimeTest(E2ETestCase):
    """With the local zone at UTC the RFC 3339 time ends in Z."""

    time_zone = "UTC"

    def test_times(self):
        self.write_config()
        agent = self.start_agent()
        status, _, body = agent.request("GET", "/check", source_ip=UNLISTED)
        self.assertEqual(status, 200)
        assert_check_body(self, body)
        status, _, body = agent.request("GET", "/api/health")
        self.assertEqual(status, 200)
        assert_health_body(self, body.decode("utf-8"), "active")


class HealthWithoutSystemctlTest(E2ETestCase):
    def test_sing_box_empty_when_systemctl_cannot_run(self):
        self.write_config()
        agent = self.start_agent(systemctl=False)
        status, _, body = agent.request("GET", "/api/health")
        self.assertEqual(status, 200)
        self.assertRegex(
            body.decode("utf-8"),
            '^\\{"active_users":0,"server_id":"%s","server_time":"%s","sing_box":"",'
            '"status":"healthy"\\}$' % (SERVER_ID, RFC3339.pattern),
        )
        self.assertEqual(self.fake_bin.systemctl_calls(), [])


class StoreCountsTest(E2ETestCase):
    """Counts read from rows written behind the agent's back."""

    def setUp(self):
        super().setUp()
        # A failed registration ends the start-up full sync before it touches the users table.
        self.panel.route("POST", "/api/plek/register", 503, b"maintenance")

    def test_info_and_health_count_rows(self):
        self.write_config()
        agent = self.start_agent()
        db_execute(
            [
                (
                    "INSERT INTO users (uuid, router_name, router_id, email) VALUES (?, ?, ?, ?)",
                    ("u1", "alice", "r1", "a@e2e.test"),
                ),
                ("INSERT INTO users (uuid, router_name) VALUES (?, ?)", ("u2", "bob")),
                ("INSERT INTO users (uuid, is_active) VALUES (?, ?)", ("u3", 0)),
                ("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)", ("u1", "a.test", 1500)),
                ("INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)", ("", "b.test", 250)),
                (
                    "INSERT INTO traffic (uuid, domain, bytes) VALUES (?, ?, ?)",
                    ("nobody", "c.test", 5_000_000_000),
                ),
                ("INSERT INTO routers (id, name) VALUES (?, ?)", ("r1", "home")),
                ("INSERT INTO routers (id, name) VALUES (?, ?)", ("r2", "office")),
            ]
        )
        status, _, body = agent.request("GET", "/api/info")
        self.assertEqual(status, 200)
        self.assertEqual(
            body.decode("utf-8"),
            '{"server_id":"%s","server_ip":"%s","stats":{"TotalUsers":3,"ActiveUsers":2,'
            '"TotalTraffic":5000001750,"UniqueRouters":2},"version":"2.0.2"}'
            % (SERVER_ID, SERVER_IP),
        )
        status, _, body = agent.request("GET", "/api/health")
        self.assertEqual(status, 200)
        self.assertIn('{"active_users":2,', body.decode("utf-8"))

    def test_html_characters_escaped_in_json_only(self):
        self.write_config(pelmar={"server_id": "n<&>1"}, singbox={"server_ip": "a&b"})
        agent = self.start_agent()
        _, _, body = agent.request("GET", "/api/info")
        self.assertEqual(
            body.decode("utf-8"),
            '{"server_id":"n\\u003c\\u0026\\u003e1","server_ip":"a\\u0026b","stats":'
            '{"TotalUsers":0,"ActiveUsers":0,"TotalTraffic":0,"UniqueRouters":0},'
            '"version":"2.0.2"}',
        )
        _, _, body = agent.request("GET", "/api/health")
        self.assertIn('"server_id":"n\\u003c\\u0026\\u003e1"', body.decode("utf-8"))
        _, _, body = agent.request("GET", "/check", source_ip=UNLISTED)
        self.assertIn("\nVPS: n<&>1\n", body.decode("utf-8"))


class AllowListTest(E2ETestCase):
    def test_entries_are_exact_text(self):
        # whitelist -> [(client address, expected status of GET /api/health)]
        cases = [
            (["127.0.0.1"], [("127.0.0.1", 200), ("127.0.0.2", 403), ("::1", 403)]),
            (["127.0.0.2", "127.0.0.3"], [("127.0.0.3", 200), ("127.0.0.1", 403)]),
            (["127.0.0.0/8"], [("127.0.0.1", 403), ("127.0.0.2", 403)]),
            ([" 127.0.0.1"], [("127.0.0.1", 403)]),
            (["localhost"], [("127.0.0.1", 403)]),
            (["::ffff:127.0.0.1"], [("127.0.0.1", 403)]),
            (["::1"], [("::1", 200), ("127.0.0.1", 403)]),
            ([], [("127.0.0.1", 403), ("::1", 403)]),
            (DELETE, [("127.0.0.1", 403)]),
        ]
        for whitelist, clients in cases:
            self.write_config(server={"whitelist_ips": whitelist})
            agent = self.start_agent()
            for source, expected in clients:
                label = "absent" if whitelist is DELETE else whitelist
                with self.subTest(whitelist=label, source=source):
                    status, _, body = agent.request("GET", "/api/health", source_ip=source)
                    self.assertEqual(status, expected)
                    if expected == 403:
                        self.assertEqual(body, b"")
                    status, _, _ = agent.request("GET", "/check", source_ip=source)
                    self.assertEqual(status, 200)
            self.assertEqual(stop(agent), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
