"""Panel synchronisation end to end: the start-up pull and full sync, the sync endpoints."""

import json
import os
import socket
import threading
import time
import unittest

from harness import (
    CONFIG_PATH,
    E2ETestCase,
    db_query,
    free_port,
    read_bytes,
)

SERVER_ID = "e2e-node-1"
USERS = "/api/plek/<id>/users"
SETTINGS = "/api/plek/<id>/config"
REGISTER = "/api/plek/register"
LOOP = "DEBUG: Entering sync worker loop..."
DONE = "DEBUG: Full sync completed"
CAP = 60  # seconds; only stops a hung test
OVERLAP_WINDOW = 1.5


def document_keys(path):
    """(uuid, name) of every user of the sing-box file's inbound."""
    data = read_bytes(path)
    if data is None:
        return None
    inbound = json.loads(data)["inbounds"][0]
    return [(u["uuid"], u["name"]) for u in inbound.get("users") or []]


def worker_lines(lines):
    """The sync worker's lines, without the server task's banner that may come between."""
    return [l for l in lines if l.startswith(("DEBUG: ", "Warning: ", "Using local"))]


def key_rows():
    return db_query(
        "SELECT uuid, router_name, created_at, IFNULL(expires_at, 'NULL'), is_active, router_id, "
        "email FROM users ORDER BY uuid"
    )


class SyncCase(E2ETestCase):
    def start_synced(self, overrides=None, **sections):
        """Starts an agent and waits until its start-up full sync has ended."""
        self.write_config(overrides, **sections)
        self.agent = self.start_agent()
        self.agent.wait_for_log(LOOP, timeout=CAP)
        self.sing_box = self.config["singbox"]["config_path"]
        return self.agent

    def log_after(self, mark):
        return self.agent.log_lines()[mark:]

    def wait_count(self, text, count, timeout=CAP):
        deadline = time.monotonic() + timeout
        while self.agent.log_lines().count(text) < count:
            if time.monotonic() > deadline:
                self.fail("%r not logged %d times; log:\n%s" % (text, count, self.agent.stderr_text()))
            time.sleep(0.05)


class StartupTest(SyncCase):
    def test_unreachable_panel_leaves_local_settings_and_the_worker_runs(self):
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        self.start_synced(pelmar={"url": base})
        before = read_bytes(CONFIG_PATH)
        lines = worker_lines(self.agent.log_lines())
        start = lines.index("DEBUG: Starting sync worker...")
        steps = lines[start : lines.index(LOOP) + 1]
        self.assertEqual(steps[:3], [
            "DEBUG: Starting sync worker...",
            "DEBUG: Fetching configuration from Pelmar panel...",
            "DEBUG: Requesting URL: %s/api/plek/%s/config" % (base, SERVER_ID),
        ])
        self.assertTrue(steps[3].startswith(
            'Warning: Failed to update config from panel: HTTP request failed: Get "%s/api/plek/%s/config": '
            % (base, SERVER_ID)), steps[3])
        self.assertEqual(steps[4:7], [
            "Using local configuration...",
            "DEBUG: Performing full sync with Pelmar...",
            "DEBUG: Registering server with Pelmar...",
        ])
        self.assertTrue(steps[7].startswith(
            'DEBUG: Failed to register server: Post "%s/api/plek/register": ' % base), steps[7])
        self.assertEqual(steps[8:], [LOOP])
        self.assertEqual(read_bytes(CONFIG_PATH), before)
        status, _, _ = self.agent.request("GET", "/api/health")
        self.assertEqual(status, 200)

    def test_settings_that_cannot_be_used_change_nothing(self):
        warning = "Warning: Failed to update config from panel: "
        cases = [
            ("201", 201, b'{"server_ip":"203.0.113.1"}',
             ['DEBUG: Response body: {"server_ip":"203.0.113.1"}',
              warning + "failed to fetch config: status 201"]),
            ("empty body", 200, b"", [warning + "EOF"]),
            ("wrong types", 200, b'{"server_ip":"203.0.113.1","server_port":"443"}', [warning]),
        ]
        for name, status, body, expected in cases:
            with self.subTest(name):
                self.write_config()
                self.panel.route("GET", SETTINGS, status, body)
                before = read_bytes(CONFIG_PATH)
                agent = self.start_agent()
                agent.wait_for_log(LOOP, timeout=15)
                lines = worker_lines(agent.log_lines())
                at = lines.index("DEBUG: Response status: %d" % status) + 1
                got = lines[at : at + len(expected) + 1]
                self.assertEqual(got[:-2], expected[:-1])
                self.assertTrue(got[-2].startswith(expected[-1]), got)
                self.assertEqual(got[-1], "Using local configuration...")
                self.assertEqual(read_bytes(CONFIG_PATH), before)
                self.assertEqual(agent.get_json("/api/info")[1]["server_ip"], "192.0.2.10")
                agent.kill()

    def test_registration_body_and_a_refused_registration(self):
        self.panel.route("POST", REGISTER, 204, b"")
        self.start_synced()
        registration = self.panel.requests(REGISTER)[0]
        self.assertEqual(
            registration["body"],
            b'{"capacity":1000,"domain":"node.e2e.test","ip":"192.0.2.10","port":443,'
            b'"server_id":"e2e-node-1","type":"tarvo-agent","version":"2.0.2"}',
        )
        self.assertEqual(registration["headers"].get("content-type"), "application/json")
        for header in ("authorization", "cookie"):
            self.assertNotIn(header, registration["headers"])
        self.assertIn("DEBUG: Failed to register server: registration failed: ", self.agent.log_lines())
        self.assertEqual(self.panel.requests("/api/plek/%s/users" % SERVER_ID), [])
        self.assertIsNone(read_bytes(self.sing_box))

    def test_cascade_settings_switch_the_document_and_the_file(self):
        self.write_config()
        os.chmod(CONFIG_PATH, 0o640)
        donor = {"type": "vormi", "ip": "192.0.2.50", "port": 8443, "uuid": "donor-key",
                 "domain": "donor.e2e.test", "ws_path": "", "public_key": "pk",
                 "server_name": "sn.e2e.test", "short_id": "ab12"}
        self.panel.route("GET", SETTINGS, 200, {
            "server_id": SERVER_ID, "server_ip": "203.0.113.77", "server_port": 2053,
            "domain": "new.e2e.test", "cert_path": "", "key_path": "/k.pem", "ws_path": "",
            "max_users": 10, "agent_port": 8085, "is_donor": True, "donor_target": donor,
            "max_blocked": False})
        self.panel.route("GET", USERS, 200, {"users": [{"uuid": "k1", "router_name": "alice"}]})
        self.agent = self.start_agent()
        self.agent.wait_for_log(DONE, timeout=15)
        lines = self.agent.log_lines()
        at = lines.index("DEBUG: Response status: 200")
        self.assertEqual(lines[at + 1 : at + 3], [
            "DEBUG: Server is CASCADE, target: 192.0.2.50:8443 (domain: donor.e2e.test)",
            "DEBUG: Configuration updated successfully from panel",
        ])
        self.assertIn("DEBUG: Fetched 1 users from Pelmar", lines)

        written = read_bytes(CONFIG_PATH).decode()
        self.assertIn('    server_ip: "203.0.113.77"\n', written)
        self.assertIn("    server_port: 2053\n", written)
        # Kept: the file had a certificate; the key path from the panel; "/ws" stays.
        self.assertIn('    cert_path: "/opt/tarvo-agent/certs/fullchain.pem"\n', written)
        self.assertIn('    key_path: "/k.pem"\n', written)
        self.assertIn("    is_donor: true\n", written)
        self.assertIn('        public_key: "pk"\n', written)
        self.assertEqual(os.stat(CONFIG_PATH).st_mode & 0o777, 0o640)

        document = json.loads(read_bytes(self.config["singbox"]["config_path"]))
        self.assertEqual(document["route"]["final"], "proxy-chain")
        chain = [o for o in document["outbounds"] if o["tag"] == "proxy-chain"][0]
        self.assertEqual((chain["server"], chain["server_port"], chain["uuid"]),
                         ("192.0.2.50", 8443, "donor-key"))
        self.assertEqual(document["inbounds"][0]["listen_port"], 2053)
        self.assertEqual(document["inbounds"][0]["users"], [{"uuid": "k1", "name": "alice"}])
        # The registration of that full sync already carried the pulled settings.
        self.assertIn(b'"domain":"new.e2e.test"', self.panel.requests(REGISTER)[0]["body"])

        # Back to exit mode on the next pull.
        self.panel.route("GET", SETTINGS, 200, {"server_ip": "203.0.113.77", "server_port": 2053,
                                                "domain": "new.e2e.test", "is_donor": True,
                                                "donor_target": None})
        status, _, _ = self.agent.request("POST", "/api/sync/trigger")
        self.assertEqual(status, 200)
        self.agent.wait_for_log("DEBUG: Server is EXIT (direct mode)")
        self.wait_count(DONE, 2)
        document = json.loads(read_bytes(self.config["singbox"]["config_path"]))
        self.assertEqual(document["route"]["final"], "direct")
        self.assertIn("    donor_target: null\n", read_bytes(CONFIG_PATH).decode())


class FullSyncTest(SyncCase):
    def setUp(self):
        super().setUp()
        # The start-up full sync stops at registration; each test starts its own syncs.
        self.panel.route("POST", REGISTER, 503, b"maintenance")

    def create(self, uuid, **fields):
        body = dict(uuid=uuid, **fields)
        status, _, answer = self.agent.request("POST", "/api/users", body)
        self.assertEqual(status, 200, answer)

    def sync(self, users, count):
        self.panel.route("POST", REGISTER, 200, b"{}")
        self.panel.route("GET", USERS, 200, users)
        status, headers, body = self.agent.request("POST", "/api/sync")
        self.assertEqual((status, body), (200, b'{"message":"Sync triggered"}'))
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.wait_count(DONE, count)

    def test_the_panels_list_replaces_the_active_set(self):
        self.start_synced()
        self.create("gone", router_id="r9")
        self.create("back", router_id="r0", email="old@e2e.test")
        self.assertEqual(self.agent.request("DELETE", "/api/users/back")[0], 200)

        self.sync({"users": [
            {"uuid": "back", "router_name": "bob", "created_at": "2026-02-01T10:00:00Z",
             "expires_at": "2031-01-01T00:00:00+01:00", "is_active": False, "router_id": "r1",
             "email": "bob@e2e.test"},
            {"uuid": "dup", "router_name": "first", "router_id": "a"},
            {"uuid": "dup", "router_name": "second", "router_id": "b", "expires_at": None},
        ]}, 1)
        rows = {row[0]: row for row in key_rows()}
        self.assertEqual(rows["back"], ("back", "bob", "2026-02-01 10:00:00", "2030-12-31 23:00:00",
                                        1, "r1", "bob@e2e.test"))
        self.assertEqual(rows["dup"], ("dup", "second", "0001-01-01 00:00:00", "NULL", 1, "b", ""))
        self.assertEqual(rows["gone"][4], 0)
        self.assertEqual(sorted(document_keys(self.sing_box)), [("back", "bob"), ("dup", "second")])
        self.assertIn("DEBUG: Fetched 3 users from Pelmar", self.agent.log_lines())

        self.sync({"users": []}, 2)
        self.assertEqual([row[4] for row in key_rows()], [0, 0, 0])
        self.assertEqual(document_keys(self.sing_box), [])

    def test_full_syncs_never_overlap(self):
        self.start_synced()
        self.panel.route("POST", REGISTER, 200, b"{}")
        release = threading.Event()
        self.addCleanup(release.set)
        self.panel.route("GET", USERS, 200, {"users": []}, hold=release)
        # Both asks are answered while the first sync waits for the panel's list, which is
        # released only afterwards: an ask starts a sync, it does not wait for one (if it did,
        # its sync could not end whole below).
        for _ in range(2):
            try:
                status, _, body = self.agent.request("POST", "/api/sync", timeout=CAP)
            except socket.timeout:
                self.fail("POST /api/sync not answered while a sync waits for the panel")
            self.assertEqual((status, body), (200, b'{"message":"Sync triggered"}'))
        users_path = "/api/plek/%s/users" % SERVER_ID
        self.panel.wait_for_request(lambda r: r["path"] == users_path, timeout=CAP)
        # A second sync beside the first would register meanwhile: a window for what must not
        # happen, not a bound on the agent.
        time.sleep(OVERLAP_WINDOW)
        release.set()
        self.wait_count(DONE, 2)
        registrations = self.panel.requests(REGISTER)[1:]  # after the start-up one
        pulls = self.panel.requests(users_path)
        self.assertEqual((len(registrations), len(pulls)), (2, 2))
        self.assertGreater(registrations[1]["at"], pulls[0]["answered"])

    def test_trigger_pulls_settings_then_syncs(self):
        self.start_synced()
        self.panel.route("POST", REGISTER, 200, b"{}")
        self.panel.route("GET", USERS, 200, {"users": [{"uuid": "t1"}]})
        self.panel.route("GET", SETTINGS, 200, {"server_ip": "203.0.113.9", "server_port": 443,
                                                "domain": "node.e2e.test", "ws_path": "/ws"})
        before = int(time.time())
        status, headers, body = self.agent.request("POST", "/api/sync/trigger")
        after = int(time.time())
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["message", "success", "timestamp"])
        self.assertEqual(answer["message"], "Sync triggered successfully")
        self.assertIs(answer["success"], True)
        self.assertTrue(before <= answer["timestamp"] <= after)
        self.wait_count(DONE, 1)
        self.assertEqual(self.agent.get_json("/api/info")[1]["server_ip"], "203.0.113.9")
        self.assertIn('    server_ip: "203.0.113.9"\n', read_bytes(CONFIG_PATH).decode())
        self.assertEqual(document_keys(self.sing_box), [("t1", "")])

    def test_trigger_with_the_panel_unreachable_starts_no_sync(self):
        base = "http://127.0.0.1:%d" % free_port()
        self.start_synced(pelmar={"url": base})
        mark = len(self.agent.log_lines())
        status, _, body = self.agent.request("POST", "/api/sync/trigger")
        self.assertEqual(status, 500)
        prefix = ('{"error":"Failed to update config: HTTP request failed: Get \\"%s/api/plek/%s/config\\": '
                  % (base, SERVER_ID))
        self.assertTrue(body.decode().startswith(prefix), body)
        self.assertTrue(body.endswith(b'","success":false}'), body)
        # Syncs run in the order asked for: once a sync asked for now has ended, one that the
        # trigger had started would have shown too.
        self.assertEqual(self.agent.request("POST", "/api/sync")[0], 200)
        self.wait_count("DEBUG: Registering server with Pelmar...", 2)
        self.agent.wait_for_log(LOOP)
        self.assertEqual(self.log_after(mark).count("DEBUG: Performing full sync with Pelmar..."), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
