"""Key and router endpoints end to end: answers, stored rows, queued events, sing-box file."""

import json
import re
import threading
import unittest

from harness import (
    SingleAgentCase,
    db_query,
    db_script,
    read_bytes,
    store_time,
    utc_now,
)

LISTED = "127.0.0.1"
UNLISTED = "127.0.0.2"
JSON_TYPE = "application/json; charset=utf-8"
V4_KEY = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
INVALID = '{"error":"Invalid request"}'

# The server document for one key without a router name, with the harness' singbox settings in
# exit mode, written out by hand: the encoder's layout is checked here, not re-derived.
ONE_KEY_DOCUMENT = """{
  "log": {
    "level": "info",
    "output": "/var/log/sing-box.log"
  },
  "dns": {
    "servers": [
      {
        "address": "8.8.8.8"
      },
      {
        "address": "1.1.1.1"
      }
    ],
    "strategy": "ipv4_only"
  },
  "inbounds": [
    {
      "type": "vless",
      "listen": "0.0.0.0",
      "listen_port": 443,
      "users": [
        {
          "uuid": "@KEY@",
          "name": ""
        }
      ],
      "tls": {
        "enabled": true,
        "certificate_path": "/opt/tarvo-agent/certs/fullchain.pem",
        "key_path": "/opt/tarvo-agent/certs/privkey.pem"
      },
      "transport": {
        "type": "ws",
        "path": "/ws"
      },
      "sniff": true,
      "sniff_override_destination": true
    }
  ],
  "outbounds": [
    {
      "type": "direct",
      "tag": "direct",
      "domain_strategy": "ipv4_only"
    },
    {
      "type": "block",
      "tag": "block"
    }
  ],
  "route": {
    "final": "direct"
  },
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:9090"
    }
  }
}"""


def rfc3339_of_store(text):
    """The JSON form of a store time text (UTC)."""
    return text.replace(" ", "T") + "Z"


def users_table():
    return db_query(
        "SELECT uuid, created_at, expires_at, is_active, router_id, email, router_name "
        "FROM users ORDER BY uuid"
    )


def user_row(uuid):
    rows = db_query(
        "SELECT created_at, expires_at, is_active, router_id, email, router_name "
        "FROM users WHERE uuid = ?",
        (uuid,),
    )
    return rows[0] if rows else None


def queued_events():
    return db_query("SELECT action, payload, status, attempts FROM sync_queue ORDER BY id")


class KeyEndpointsCase(SingleAgentCase):
    """Helpers for the key and router endpoint tests."""

    def call(self, method, path, body=None, source_ip=LISTED, headers=None):
        """(status, body text) of a JSON endpoint; checks the JSON content type."""
        status, answer_headers, data = self.agent.request(
            method, path, body, headers=headers, source_ip=source_ip
        )
        if status != 403:
            self.assertEqual(answer_headers.get("content-type"), JSON_TYPE, (path, data))
        return status, data.decode("utf-8")

    def expect(self, method, path, body, status, text, **kwargs):
        got = self.call(method, path, body, **kwargs)
        self.assertEqual(got, (status, text), (method, path, body))

    def create(self, body):
        status, text = self.call("POST", "/api/users", body)
        self.assertEqual(status, 200, text)
        return json.loads(text)["uuid"]

    def file_bytes(self):
        return read_bytes(self.path)

    def served_keys(self):
        document = json.loads(self.file_bytes())
        return [u["uuid"] for u in document["inbounds"][0]["users"]]

    def listed_keys(self):
        status, text = self.call("GET", "/api/users")
        self.assertEqual(status, 200, text)
        return [u["uuid"] for u in json.loads(text)["users"] or []]

    def checks(self):
        return [c for c in self.fake_bin.singbox_calls() if c["argv"][:1] == ["check"]]

    def service_calls(self):
        return [c for c in self.fake_bin.systemctl_calls() if c[:1] != ["is-active"]]


class CreateKeyTest(KeyEndpointsCase):
    def test_random_key_is_served_and_queued(self):
        self.start()
        status, text = self.call("POST", "/api/users", {})
        self.assertEqual(status, 200)
        m = re.fullmatch(
            r'\{"message":"User created successfully","uuid":"(%s)"\}' % V4_KEY.pattern, text
        )
        self.assertIsNotNone(m, text)
        key = m.group(1)

        self.assertEqual(self.file_bytes(), ONE_KEY_DOCUMENT.replace("@KEY@", key).encode())
        checks = self.checks()
        self.assertEqual([c["argv"] for c in checks], [["check", "-c", self.path]])
        self.assertEqual(checks[0]["content"], self.file_bytes())
        self.assertEqual(self.service_calls(), [["reload", "sing-box"]])
        self.assertIsNone(read_bytes(self.path + ".backup"))
        self.assertEqual(
            queued_events(), [("create_user", '{"uuid":"%s"}' % key, "pending", 0)]
        )
        created, expires, active, router_id, email, router_name = user_row(key)
        self.assertLess(abs((store_time(created) - utc_now()).total_seconds()), 30)
        self.assertEqual((expires, active, router_id, email, router_name), (None, 1, "", "", ""))

        lines = self.agent.log_lines()
        for line in (
            "EXIT MODE: routing traffic directly",
            "MAX blocking is DISABLED",
            "Config changed, reloading sing-box... Final outbound: direct",
        ):
            self.assertIn(line, lines)

        # A second empty request gets a key of its own.
        other = self.create({})
        self.assertRegex(other, "^%s$" % V4_KEY.pattern)
        self.assertNotEqual(other, key)
        self.assertEqual(self.served_keys(), [key, other])

    def test_supplied_key_used_unchanged_and_duplicate_rejected(self):
        self.start()
        key = "not-a-uuid <&>"
        self.expect(
            "POST",
            "/api/users",
            {"uuid": key, "router_id": "r1", "email": "a@b.test"},
            200,
            '{"message":"User created successfully","uuid":"not-a-uuid \\u003c\\u0026\\u003e"}',
        )
        self.assertIn(b'"uuid": "not-a-uuid \\u003c\\u0026\\u003e",', self.file_bytes())
        self.assertEqual(user_row(key)[2:5], (1, "r1", "a@b.test"))
        events, checks, services = queued_events(), self.checks(), self.service_calls()
        self.assertEqual(len(events), 1)
        self.assertEqual(json.loads(events[0][1]), {"uuid": key})

        self.expect(
            "POST",
            "/api/users",
            {"uuid": key},
            500,
            '{"error":"UNIQUE constraint failed: users.uuid"}',
        )
        self.assertEqual(queued_events(), events)
        self.assertEqual(self.checks(), checks)
        self.assertEqual(self.service_calls(), services)
        self.assertEqual(user_row(key)[2:5], (1, "r1", "a@b.test"))

        # An empty key counts as none: a fresh one is made.
        self.assertRegex(self.create({"uuid": ""}), "^%s$" % V4_KEY.pattern)

    def test_bodies_that_cannot_be_decoded(self):
        self.start()
        bodies = [
            b"not json",
            b"",
            b'{"uuid": 5}',
            b'{"expires_at": "tomorrow"}',
            b'{"expires_at": "2025-03-01 12:00:00"}',
            b'{"expires_at": 12345}',
            b'{"router_id": true}',
            b'{"email": ["a"]}',
            b"[]",
            b'[{"uuid": "k"}]',
            b'{"uuid": "k"',
        ]
        for body in bodies:
            with self.subTest(body=body):
                headers = {"Content-Type": "application/json"}
                self.expect("POST", "/api/users", body, 400, INVALID, headers=headers)
        self.assertEqual(users_table(), [])
        self.assertEqual(queued_events(), [])
        self.assertEqual(self.fake_bin.singbox_calls(), [])

        # The declared content type does not matter.
        status, text = self.call(
            "POST", "/api/users", b'{"uuid":"plain"}', headers={"Content-Type": "text/plain"}
        )
        self.assertEqual(
            (status, text), (200, '{"message":"User created successfully","uuid":"plain"}')
        )
        self.assertEqual(self.listed_keys(), ["plain"])

    def test_expiry_forms(self):
        self.start()
        # (key, extra members, stored expires_at, listed and served, listed expires_at)
        cases = [
            ("absent", {}, None, True, "0001-01-01T00:00:00Z"),
            ("null", {"expires_at": None}, None, True, "0001-01-01T00:00:00Z"),
            ("zero", {"expires_at": "0001-01-01T00:00:00Z"}, "0001-01-01 00:00:00", False, None),
            ("past", {"expires_at": "2020-01-01T00:00:00Z"}, "2020-01-01 00:00:00", False, None),
            (
                "offset",
                {"expires_at": "2099-06-01T05:30:00+05:30"},
                "2099-06-01 00:00:00",
                True,
                "2099-06-01T00:00:00Z",
            ),
            (
                "fraction",
                {"expires_at": "2099-01-01T00:00:00.75Z"},
                "2099-01-01 00:00:00",
                True,
                "2099-01-01T00:00:00Z",
            ),
        ]
        for key, extra, _, _, _ in cases:
            self.assertEqual(self.create(dict(extra, uuid=key)), key)
        status, text = self.call("GET", "/api/users")
        listed = {u["uuid"]: u["expires_at"] for u in json.loads(text)["users"]}
        served = self.served_keys()
        for key, _, stored, visible, shown in cases:
            with self.subTest(key):
                self.assertEqual(user_row(key)[1], stored)
                self.assertEqual(user_row(key)[2], 1)
                self.assertEqual(key in served, visible)
                self.assertEqual(listed.get(key), shown)
        self.assertEqual(served, [c[0] for c in cases if c[3]])


    def test_concurrent_creates_all_served(self):
        self.start()
        results = []

        def create(i):
            results.append(self.agent.request("POST", "/api/users", {"uuid": "c%02d" % i})[0])

        threads = [threading.Thread(target=create, args=(i,)) for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [200] * 12)
        expected = ["c%02d" % i for i in range(12)]
        self.assertEqual(sorted(self.served_keys()), expected)
        self.assertEqual(sorted(self.listed_keys()), expected)
        json.loads(self.file_bytes())  # one whole document, never two runs' bytes mixed


class DeleteKeyTest(KeyEndpointsCase):
    def test_delete_known_and_unknown_keys(self):
        self.start()
        self.create({"uuid": "k1"})
        self.create({"uuid": "k2"})
        self.expect("DELETE", "/api/users/k1", None, 200, '{"message":"User deleted successfully"}')
        self.assertEqual(self.served_keys(), ["k2"])
        self.assertEqual(self.listed_keys(), ["k2"])
        self.assertEqual(user_row("k1")[2], 0)  # deactivated, not removed

        checks, mark = len(self.checks()), len(self.agent.log_lines())
        self.expect(
            "DELETE", "/api/users/ghost", None, 200, '{"message":"User deleted successfully"}'
        )
        self.assertIsNone(user_row("ghost"))
        self.assertEqual(len(self.checks()), checks)  # same document: nothing applied
        self.assertIn("Config unchanged, skipping reload", self.agent.log_lines()[mark:])

        # The path segment is percent-decoded.
        self.expect(
            "DELETE", "/api/users/a%20%3Cb%3E", None, 200, '{"message":"User deleted successfully"}'
        )
        events = queued_events()
        self.assertEqual(
            [(a, s, n) for a, _, s, n in events],
            [("create_user", "pending", 0)] * 2 + [("delete_user", "pending", 0)] * 3,
        )
        self.assertEqual(
            [json.loads(p) for _, p, _, _ in events],
            [{"uuid": k} for k in ("k1", "k2", "k1", "ghost", "a <b>")],
        )
        self.assertEqual(events[3][1], '{"uuid":"ghost"}')

        self.expect("DELETE", "/api/users/k2", None, 200, '{"message":"User deleted successfully"}')
        self.assertIn(b'\n      "users": [],\n', self.file_bytes())
        self.expect("GET", "/api/users", None, 200, '{"count":0,"users":null}')


class ListKeysTest(KeyEndpointsCase):
    def test_list(self):
        self.start()
        self.expect("GET", "/api/users", None, 200, '{"count":0,"users":null}')
        self.create({"uuid": "k1", "router_id": "r<1>", "email": "a&b@x.test"})
        self.create({"uuid": "k2", "expires_at": "2099-01-01T00:00:00Z"})
        self.create({"uuid": "gone"})
        self.call("DELETE", "/api/users/gone")
        db_script("UPDATE users SET router_name = 'home & <garden>' WHERE uuid = 'k1'")
        c1, c2 = user_row("k1")[0], user_row("k2")[0]
        expected = (
            '{"count":2,"users":['
            '{"uuid":"k1","router_name":"home \\u0026 \\u003cgarden\\u003e","created_at":"%s",'
            '"expires_at":"0001-01-01T00:00:00Z","is_active":true,"router_id":"r\\u003c1\\u003e",'
            '"email":"a\\u0026b@x.test"},'
            '{"uuid":"k2","router_name":"","created_at":"%s","expires_at":"2099-01-01T00:00:00Z",'
            '"is_active":true,"router_id":"","email":""}]}'
        ) % (rfc3339_of_store(c1), rfc3339_of_store(c2))
        self.expect("GET", "/api/users", None, 200, expected)


class BatchTest(KeyEndpointsCase):
    def batch(self, users, status=200, text=None):
        body = users if isinstance(users, (bytes, str)) else {"users": users}
        got_status, got_text = self.call("PUT", "/api/users/batch", body)
        self.assertEqual(got_status, status, got_text)
        if text is not None:
            self.assertEqual(got_text, text)
        return got_text

    def test_empty_or_absent_list_deactivates_all(self):
        self.start()
        for body in ('{"users":[]}', "{}", '{"users":null}'):
            with self.subTest(body=body):
                self.batch([{"uuid": "a"}, {"uuid": "b"}], text='{"message":"Updated 2 users"}')
                self.assertEqual(self.served_keys(), ["a", "b"])
                self.batch(body, text='{"message":"Updated 0 users"}')
                self.expect("GET", "/api/users", None, 200, '{"count":0,"users":null}')
                self.assertEqual(self.served_keys(), [])
                self.assertEqual([r[0] for r in users_table()], ["a", "b"])  # rows stay
                self.assertEqual({r[3] for r in users_table()}, {0})
        self.assertEqual(queued_events(), [])

    def test_key_twice_later_element_wins(self):
        self.start()
        self.batch(
            [
                {"uuid": "x", "email": "first", "router_id": "r1"},
                {"uuid": "y"},
                {"uuid": "x", "email": "second"},
            ],
            text='{"message":"Updated 3 users"}',
        )
        self.assertEqual(user_row("x")[2:6], (1, "", "second", None))
        self.assertEqual(sorted(self.served_keys()), ["x", "y"])
        self.assertEqual(len(users_table()), 2)

    def test_listed_key_replaced_whole_and_ignored_members(self):
        self.start()
        self.create(
            {"uuid": "k", "router_id": "r", "email": "old@x", "expires_at": "2099-01-01T00:00:00Z"}
        )
        self.create({"uuid": "other"})
        db_script(
            "UPDATE users SET router_name = 'home', created_at = '2001-01-01 00:00:00' "
            "WHERE uuid = 'k'"
        )
        events = queued_events()
        self.batch(
            [
                {
                    "uuid": "k",
                    "router_name": "ignored",
                    "created_at": "2002-02-03T04:05:06Z",
                    "is_active": False,
                    "email": "new@x",
                    "unknown": {"deep": [1]},
                }
            ],
            text='{"message":"Updated 1 users"}',
        )
        created, expires, active, router_id, email, router_name = user_row("k")
        self.assertLess(abs((store_time(created) - utc_now()).total_seconds()), 30)
        self.assertEqual(
            (expires, active, router_id, email, router_name), (None, 1, "", "new@x", None)
        )
        self.assertEqual(user_row("other")[2], 0)
        status, text = self.call("GET", "/api/users")
        self.assertIn(
            '{"uuid":"k","router_name":"","created_at":"%s",' % rfc3339_of_store(created), text
        )
        self.assertEqual(self.served_keys(), ["k"])
        self.assertEqual(queued_events(), events)  # a batch queues nothing

    def test_expiry_forms(self):
        self.start()
        self.batch(
            [
                {"uuid": "absent"},
                {"uuid": "null", "expires_at": None},
                {"uuid": "zero", "expires_at": "0001-01-01T00:00:00Z"},
                {"uuid": "future", "expires_at": "2099-06-01T05:30:00+05:30"},
            ],
            text='{"message":"Updated 4 users"}',
        )
        stored = {r[0]: r[2] for r in users_table()}
        self.assertEqual(
            stored,
            {
                "absent": None,
                "null": None,
                "zero": "0001-01-01 00:00:00",
                "future": "2099-06-01 00:00:00",
            },
        )
        self.assertEqual(self.served_keys(), ["absent", "null", "future"])
        self.assertEqual(self.listed_keys(), ["absent", "null", "future"])

    def test_failing_element_changes_nothing(self):
        self.start()
        self.batch([{"uuid": "a", "email": "e"}, {"uuid": "b"}, {"uuid": "c"}])
        self.call("DELETE", "/api/users/c")
        db_script(
            "CREATE TRIGGER reject_bad BEFORE INSERT ON users WHEN NEW.uuid = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'rejected'); END;"
        )
        before, document, checks = users_table(), self.file_bytes(), len(self.checks())
        self.batch(
            [{"uuid": "c"}, {"uuid": "new"}, {"uuid": "bad"}, {"uuid": "z"}],
            status=500,
            text='{"error":"rejected"}',
        )
        self.assertEqual(users_table(), before)
        self.assertEqual(self.file_bytes(), document)
        self.assertEqual(len(self.checks()), checks)
        self.assertEqual(self.listed_keys(), ["a", "b"])

    def test_regeneration_failure_keeps_new_key_set(self):
        self.start()
        self.batch([{"uuid": "a"}])
        document = self.file_bytes()
        self.fake_bin.set_singbox_check(accept=False, reason="bad key")
        self.batch(
            [{"uuid": "b"}],
            status=500,
            text=json.dumps(
                {
                    "error": "Failed to regenerate config: config validation failed: "
                    "validation failed: \x1b[31mFATAL\x1b[0m[0000] decode config at %s: bad key\n"
                    % self.path
                },
                separators=(",", ":"),
            ),
        )
        self.assertEqual(self.listed_keys(), ["b"])
        self.assertEqual(user_row("a")[2], 0)
        self.assertEqual(self.file_bytes(), document)  # the previous document is back
        rejected = ONE_KEY_DOCUMENT.replace("@KEY@", "b").encode()
        self.assertEqual(self.checks()[-1]["content"], rejected)

    def test_bodies_that_cannot_be_decoded(self):
        self.start()
        self.batch([{"uuid": "a"}])
        before = users_table()
        bodies = [
            b"not json",
            b"",
            b"[]",
            b'{"users": 5}',
            b'{"users": {"uuid": "x"}}',
            b'{"users": [5]}',
            b'{"users": [{"uuid": 5}]}',
            b'{"users": [{"uuid": "x", "expires_at": "tomorrow"}]}',
        ]
        for body in bodies:
            with self.subTest(body=body):
                self.batch(body, status=400, text=INVALID)
        self.assertEqual(users_table(), before)


class RouterTest(KeyEndpointsCase):
    def routers(self):
        return db_query("SELECT id, name, last_seen, last_ip, metadata FROM routers ORDER BY id")

    def test_update_replaces_row(self):
        self.start(server={"whitelist_ips": [LISTED, "127.0.0.3"]})
        self.expect("PUT", "/api/routers/r1", {"name": "n"}, 200, '{"message":"Router updated"}')
        [(rid, name, seen, ip, metadata)] = self.routers()
        self.assertEqual((rid, name, ip, metadata), ("r1", "n", LISTED, ""))
        self.assertLess(abs((store_time(seen) - utc_now()).total_seconds()), 30)

        self.expect(
            "PUT",
            "/api/routers/r1",
            {"metadata": "m", "other": 1},
            200,
            '{"message":"Router updated"}',
            source_ip="127.0.0.3",
        )
        self.assertEqual([r[:2] + r[3:] for r in self.routers()], [("r1", "", "127.0.0.3", "m")])

        self.expect("PUT", "/api/routers/r%202", {}, 200, '{"message":"Router updated"}')
        self.assertEqual([r[0] for r in self.routers()], ["r 2", "r1"])

    def test_list(self):
        self.start()
        self.expect("GET", "/api/routers", None, 200, '{"routers":null}')
        self.call("PUT", "/api/routers/r1", {"name": "a<b>", "metadata": "m&"})
        db_script(
            "INSERT INTO routers (id, name) VALUES ('r2', 'two');"
            "INSERT INTO routers (id, name, last_seen) VALUES ('r3', NULL, '2025-01-01 00:00:00');"
            "INSERT INTO routers (id, name, last_seen) VALUES ('r4', 'bad', 'yesterday');"
            "INSERT INTO routers (id, name, last_seen, last_ip, metadata) "
            "VALUES ('r5', 'five', '2025-03-01T12:00:00+03:00', '10.0.0.5', 'x');"
        )
        seen = self.routers()[0][2]
        self.expect(
            "GET",
            "/api/routers",
            None,
            200,
            '{"routers":['
            '{"id":"r1","name":"a\\u003cb\\u003e","last_seen":"%s","last_ip":"127.0.0.1",'
            '"metadata":"m\\u0026"},'
            '{"id":"r2","name":"two","last_seen":"0001-01-01T00:00:00Z","last_ip":"",'
            '"metadata":""},'
            '{"id":"r5","name":"five","last_seen":"2025-03-01T09:00:00Z","last_ip":"10.0.0.5",'
            '"metadata":"x"}]}' % rfc3339_of_store(seen),
        )

    def test_bodies_that_cannot_be_decoded(self):
        self.start()
        for body in (b"not json", b"", b"[]", b'{"name": 5}', b'{"metadata": ["m"]}'):
            with self.subTest(body=body):
                self.expect("PUT", "/api/routers/r1", body, 400, INVALID)
        self.assertEqual(self.routers(), [])


class AllowListTest(KeyEndpointsCase):
    def test_unlisted_client_changes_nothing(self):
        self.start()
        requests = [
            ("POST", "/api/users", {"uuid": "k"}),
            ("POST", "/api/users", {}),
            ("PUT", "/api/users/batch", {"users": [{"uuid": "k"}]}),
            ("DELETE", "/api/users/k", None),
            ("PUT", "/api/routers/r1", {"name": "n"}),
            ("GET", "/api/users", None),
        ]
        for method, path, body in requests:
            with self.subTest(method=method, path=path):
                self.expect(method, path, body, 403, "", source_ip=UNLISTED)
        self.assertEqual(users_table(), [])
        self.assertEqual(queued_events(), [])
        self.assertEqual(db_query("SELECT * FROM routers"), [])
        self.assertEqual(self.fake_bin.singbox_calls(), [])
        self.assertIsNone(self.file_bytes())


if __name__ == "__main__":
    unittest.main(verbosity=2)
