"""Configuration endpoints end to end: the sing-box file view, forced reloads and the apply
paths behind them, the router client document, and cascade mode."""

import json
import os
import unittest

from harness import (
    SingleAgentCase,
    db_query,
    db_script,
    go_json,
    go_json_indented,
    read_bytes,
    store_time,
    utc_now,
)

LISTED = "127.0.0.1"
JSON_TYPE = "application/json; charset=utf-8"
RELOADED = '{"message":"Config reloaded successfully"}'
UNCHANGED = "Config unchanged, skipping reload"

# The router document for key K with the harness' domain and port and the default path.
ROUTER_DOCUMENT = """{
  "dns": {
    "servers": [
      "8.8.8.8",
      "1.1.1.1"
    ],
    "strategy": "ipv4_only"
  },
  "log": {
    "level": "warning"
  },
  "outbounds": [
    {
      "server": "node.e2e.test",
      "server_port": 443,
      "tag": "proxy",
      "tls": {
        "enabled": true,
        "server_name": "node.e2e.test"
      },
      "transport": {
        "path": "/ws",
        "type": "ws"
      },
      "type": "vless",
      "uuid": "@KEY@"
    },
    {
      "tag": "direct",
      "type": "direct"
    },
    {
      "tag": "block",
      "type": "block"
    }
  ],
  "route": {
    "final": "proxy",
    "rules": [
      {
        "domain_suffix": [
          ".ru",
          ".рф"
        ],
        "outbound": "direct"
      },
      {
        "geoip": [
          "ru"
        ],
        "outbound": "direct"
      }
    ]
  }
}"""


def error(text):
    return go_json({"error": text}).decode("utf-8")


class ConfigCase(SingleAgentCase):
    """Helpers for the configuration endpoint tests."""

    def call(self, method, path, body=None, source_ip=LISTED):
        status, headers, data = self.agent.request(method, path, body, source_ip=source_ip)
        self.assertEqual(headers.get("content-type"), JSON_TYPE, (path, data))
        return status, data.decode("utf-8")

    def reload(self):
        return self.call("POST", "/api/config/reload")

    def mark_log(self):
        self.log_mark = len(self.agent.log_lines())

    def assert_skipped_since_mark(self):
        """The runs since mark_log() all found the file unchanged."""
        lines = self.agent.log_lines()[self.log_mark :]
        self.assertIn(UNCHANGED, lines)
        self.assertFalse([l for l in lines if l.startswith("Config changed")], lines)

    def checks(self):
        return [c for c in self.fake_bin.singbox_calls() if c["argv"][:1] == ["check"]]

    def service_calls(self):
        return [c for c in self.fake_bin.systemctl_calls() if c[:1] != ["is-active"]]

    def rejection(self, reason):
        """The error text of a run whose validation the fake sing-box rejects."""
        return (
            "config validation failed: validation failed: "
            "\x1b[31mFATAL\x1b[0m[0000] decode config at %s: %s\n" % (self.path, reason)
        )


class SingBoxViewTest(ConfigCase):
    def test_file_missing_invalid_or_hand_written(self):
        self.start()
        cases = [
            (None, 500, error("Failed to read config")),
            (b"", 500, error("Invalid config format")),
            (b'{"a":', 500, error("Invalid config format")),
            (b"{} x", 500, error("Invalid config format")),
            (
                b'{"b":1.0,"a":[1e21,0.000001,1e-7],"c":"<&>","big":12345678901234567890}',
                200,
                '{"a":[1e+21,0.000001,1e-7],"b":1,"big":12345678901234567000,'
                '"c":"\\u003c\\u0026\\u003e"}',
            ),
            (
                b"[1e20, 1.5e-7, -0.0, 0.1, 5e-324, 1.7976931348623157e308, -1e-6, "
                b"123456789012345678, 1E+2, 0e5]",
                200,
                "[100000000000000000000,1.5e-7,-0,0.1,5e-324,1.7976931348623157e+308,"
                "-0.000001,123456789012345680,100,0]",
            ),
            (b"[1e400]", 500, error("Invalid config format")),
            (b'"\\u0000\\u001f\\t\\/"', 200, '"\\u0000\\u001f\\t/"'),
            (
                b'  [1, "x", null, true, {"z": {}, "y": []}]\n',
                200,
                '[1,"x",null,true,{"y":[],"z":{}}]',
            ),
            ('"рф \\u2028"'.encode("utf-8"), 200, '"рф \\u2028"'),
        ]
        for content, status, text in cases:
            with self.subTest(content=content):
                if content is None:
                    self.assertFalse(os.path.exists(self.path))
                else:
                    with open(self.path, "wb") as f:
                        f.write(content)
                self.assertEqual(self.call("GET", "/api/config/sing-box"), (status, text))

    def test_generated_document_shown_compact_and_sorted(self):
        self.start()
        self.assertEqual(self.call("POST", "/api/users", {"uuid": "k&1"})[0], 200)
        status, text = self.call("GET", "/api/config/sing-box")
        self.assertEqual(status, 200)
        self.assertEqual(text.encode("utf-8"), go_json(json.loads(read_bytes(self.path))))


class ReloadTest(ConfigCase):
    def test_reload_with_nothing_changed_runs_nothing(self):
        self.start()
        self.assertEqual(self.reload(), (200, RELOADED))  # no file yet: written and applied
        self.assertEqual(len(self.checks()), 1)
        self.assertEqual(self.service_calls(), [["reload", "sing-box"]])
        document = read_bytes(self.path)
        self.assertIn(b'\n      "users": [],\n', document)
        self.assertIsNone(read_bytes(self.backup))

        self.mark_log()
        self.assertEqual(self.reload(), (200, RELOADED))
        self.assertEqual(len(self.checks()), 1)
        self.assertEqual(self.service_calls(), [["reload", "sing-box"]])
        self.assert_skipped_since_mark()
        self.assertEqual(read_bytes(self.path), document)

    def test_rejected_without_backup_is_checked_again_next_time(self):
        self.start()
        self.fake_bin.set_singbox_check(accept=False, reason="unknown field x")
        self.assertEqual(self.reload(), (500, error(self.rejection("unknown field x"))))
        self.assertEqual(self.service_calls(), [])
        rejected = read_bytes(self.path)
        self.assertEqual(self.checks()[0]["content"], rejected)  # the rejected file stays
        self.assertIsNone(read_bytes(self.backup))

        # Same document, never applied: validated again rather than skipped.
        self.assertEqual(self.reload(), (500, error(self.rejection("unknown field x"))))
        self.assertEqual(len(self.checks()), 2)
        self.fake_bin.set_singbox_check(accept=True)
        self.assertEqual(self.reload(), (200, RELOADED))
        self.assertEqual(len(self.checks()), 3)
        self.assertEqual(self.service_calls(), [["reload", "sing-box"]])
        self.assertIsNone(read_bytes(self.backup))  # an unapplied file is not backed up
        self.assertEqual(read_bytes(self.path), rejected)

        self.mark_log()
        self.assertEqual(self.reload(), (200, RELOADED))
        self.assertEqual(len(self.checks()), 3)
        self.assert_skipped_since_mark()

    def test_rejected_document_replaced_by_previous_file(self):
        self.start()
        self.assertEqual(self.reload(), (200, RELOADED))
        good = read_bytes(self.path)
        self.fake_bin.set_singbox_check(accept=False, reason="bad")
        self.assertEqual(
            self.call("POST", "/api/users", {"uuid": "k"}), (500, error(self.rejection("bad")))
        )
        self.assertIn(b'"uuid": "k"', self.checks()[-1]["content"])
        self.assertEqual(read_bytes(self.path), good)
        self.assertEqual(read_bytes(self.backup), good)
        self.assertEqual(self.service_calls(), [["reload", "sing-box"]])
        # The key is stored and its event queued all the same.
        self.assertEqual(db_query("SELECT is_active FROM users WHERE uuid = 'k'"), [(1,)])
        self.assertEqual(db_query("SELECT action FROM sync_queue"), [("create_user",)])

        # The restored file differs from the document: the next run tries again.
        self.assertEqual(self.reload(), (500, error(self.rejection("bad"))))
        self.assertEqual(len(self.checks()), 3)
        self.assertEqual(read_bytes(self.path), good)

    # A rejection restores the file that sing-box runs: a later run that produces that file's
    # document again is unchanged, not a retry.
    def test_restored_file_matching_the_document_is_left_alone(self):
        self.start()
        self.assertEqual(self.reload(), (200, RELOADED))
        self.fake_bin.set_singbox_check(accept=False, reason="bad")
        self.assertEqual(self.call("POST", "/api/users", {"uuid": "k"})[0], 500)
        checks, services = len(self.checks()), self.service_calls()
        self.mark_log()
        # Without the key the document is again the restored file, which sing-box runs: the
        # run finds it unchanged and never reaches the (still rejecting) check.
        self.assertEqual(
            self.call("DELETE", "/api/users/k"), (200, '{"message":"User deleted successfully"}')
        )
        self.assert_skipped_since_mark()
        self.assertEqual(len(self.checks()), checks)
        self.assertEqual(self.service_calls(), services)


class ApplyPathsTest(ConfigCase):
    def test_restart_when_reload_fails(self):
        self.start()
        self.fake_bin.set_systemctl("reload", stderr="Job failed\n", exit=1)
        self.assertEqual(self.call("POST", "/api/users", {"uuid": "k"})[0], 200)
        self.assertEqual(self.service_calls(), [["reload", "sing-box"], ["restart", "sing-box"]])

    def test_unapplied_document_applied_by_a_later_reload(self):
        self.start()
        self.fake_bin.set_systemctl("reload", exit=1)
        self.fake_bin.set_systemctl("restart", exit=1)
        failed = (500, error("failed to restart sing-box: exit status 1"))
        self.assertEqual(self.call("POST", "/api/users", {"uuid": "k"}), failed)
        document = read_bytes(self.path)
        self.assertIn(b'"uuid": "k"', document)  # validated and kept, though not loaded
        both = [["reload", "sing-box"], ["restart", "sing-box"]]
        self.assertEqual(self.service_calls(), both)

        self.assertEqual(self.reload(), failed)
        self.assertEqual(len(self.checks()), 2)
        self.assertEqual(self.service_calls(), both * 2)

        self.fake_bin.set_systemctl("reload", exit=0)
        self.assertEqual(self.reload(), (200, RELOADED))
        self.assertEqual(len(self.checks()), 3)
        self.assertEqual(self.service_calls(), both * 2 + [["reload", "sing-box"]])
        self.assertEqual(read_bytes(self.path), document)
        self.assertIsNone(read_bytes(self.backup))

        self.mark_log()
        self.assertEqual(self.reload(), (200, RELOADED))
        self.assertEqual(len(self.checks()), 3)
        self.assertEqual(len(self.service_calls()), 5)
        self.assert_skipped_since_mark()
        self.assertEqual(self.agent.log_lines().count(UNCHANGED), 1)


class RouterDocumentTest(ConfigCase):
    def routers(self):
        return db_query("SELECT id, name, last_seen, last_ip, metadata FROM routers ORDER BY id")

    def test_document_for_router_with_active_key(self):
        self.start(singbox={"ws_path": ""})
        status, text = self.call("POST", "/api/users", {"router_id": "r7"})
        self.assertEqual(status, 200, text)
        key = json.loads(text)["uuid"]
        for attempt in ("first", "second"):
            with self.subTest(attempt):
                status, headers, body = self.agent.request("GET", "/api/config/router/r7")
                self.assertEqual(status, 200, body)
                self.assertEqual(headers.get("content-type"), "application/json")
                self.assertEqual(body, ROUTER_DOCUMENT.replace("@KEY@", key).encode("utf-8"))
        self.assertEqual(self.routers(), [])  # a visit creates no router row

    def test_expired_but_active_key_served(self):
        self.start()
        key = {"uuid": "old&key", "router_id": "r5", "expires_at": "2020-01-01T00:00:00Z"}
        self.assertEqual(self.call("POST", "/api/users", key)[0], 200)
        status, _, body = self.agent.request("GET", "/api/config/router/r5")
        self.assertEqual(status, 200)
        self.assertEqual(body, ROUTER_DOCUMENT.replace("@KEY@", "old\\u0026key").encode("utf-8"))

    def test_router_without_active_key(self):
        self.start(server={"whitelist_ips": [LISTED, "127.0.0.3"]})
        self.call("PUT", "/api/routers/r9", {"name": "nine", "metadata": "m"})
        db_script("UPDATE routers SET last_seen = '2020-01-01 00:00:00' WHERE id = 'r9'")
        self.call("POST", "/api/users", {"uuid": "k9", "router_id": "r9"})
        self.call("DELETE", "/api/users/k9")
        cases = [
            ("r9", "127.0.0.3", "no active user for router r9"),
            ("nowhere", LISTED, "no active user for router nowhere"),
            ("a%3Cb", LISTED, "no active user for router a<b"),
        ]
        for rid, source, text in cases:
            with self.subTest(rid):
                self.assertEqual(
                    self.call("GET", "/api/config/router/" + rid, source_ip=source),
                    (404, error(text)),
                )
        [(rid, name, seen, ip, metadata)] = self.routers()  # no row for unknown routers
        self.assertEqual((rid, name, ip, metadata), ("r9", "nine", "127.0.0.3", "m"))
        self.assertLess(abs((store_time(seen) - utc_now()).total_seconds()), 30)


class CascadeTest(ConfigCase):
    DONOR = {
        "type": "vormi",
        "ip": "198.51.100.7",
        "port": 8443,
        "uuid": "donor-key",
        "domain": "donor.e2e.test",
        "ws_path": "/donor",
        "public_key": "PUBKEY+/=",
        "server_name": "www.example.com",
        "short_id": "0123abcd",
    }

    def test_reality_outbound(self):
        self.start(singbox={"is_donor": True, "donor_target": self.DONOR})
        self.assertEqual(self.call("POST", "/api/users", {"uuid": "k"})[0], 200)
        sb = self.config["singbox"]
        expected = {
            "log": {"level": "info", "output": "/var/log/sing-box.log"},
            "dns": {
                "servers": [{"address": "8.8.8.8"}, {"address": "1.1.1.1"}],
                "strategy": "ipv4_only",
            },
            "inbounds": [
                {
                    "type": "vless",
                    "listen": "0.0.0.0",
                    "listen_port": sb["server_port"],
                    "users": [{"uuid": "k", "name": ""}],
                    "tls": {
                        "enabled": True,
                        "certificate_path": sb["cert_path"],
                        "key_path": sb["key_path"],
                    },
                    "transport": {"type": "ws", "path": sb["ws_path"]},
                    "sniff": True,
                    "sniff_override_destination": True,
                }
            ],
            "outbounds": [
                {"type": "direct", "tag": "direct", "domain_strategy": "ipv4_only"},
                {"type": "block", "tag": "block"},
                {
                    "flow": "xtls-rprx-vision",
                    "server": "198.51.100.7",
                    "server_port": 8443,
                    "tag": "proxy-chain",
                    "tls": {
                        "enabled": True,
                        "reality": {
                            "enabled": True,
                            "public_key": "PUBKEY+/=",
                            "short_id": "0123abcd",
                        },
                        "server_name": "www.example.com",
                        "utls": {"enabled": True, "fingerprint": "chrome"},
                    },
                    "type": "vless",
                    "uuid": "donor-key",
                },
            ],
            "route": {"final": "proxy-chain"},
            "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}},
        }
        self.assertEqual(read_bytes(self.path), go_json_indented(expected))
        lines = self.agent.log_lines()
        self.assertIn(
            "CASCADE MODE (vormi): routing through 198.51.100.7 (sni: www.example.com)", lines
        )
        self.assertIn("Config changed, reloading sing-box... Final outbound: proxy-chain", lines)
        self.assertNotIn("EXIT MODE: routing traffic directly", lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
