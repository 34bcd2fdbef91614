"""Traffic accounting end to end: the fake controller's log stream and /connections snapshot
turn into live-connection answers, traffic rows and statistics answers."""

import datetime
import re
import time
import unittest

from harness import SingleAgentCase, db_query, db_script, go_json, local_now

LAST_SEEN = re.compile(
    r'"LastSeen":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,9})?(?:Z|[+-]\d{2}:\d{2})"'
)

ALICE = "3f9c1a52-8d4b-4c61-9a0e-2b7d5e8f1c30"
BOB = "b2e4d6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b"

# sing-box 1.11: one connection number from the first line to the user line.
ALICE_LINES = [
    "[3127468513 0ms] inbound/vless[0]: inbound connection from 203.0.113.7:52144",
    "[3127468513 41ms] inbound/vless[0]: [alice42] inbound connection to www.example.com:443",
    "[3127468513 43ms] outbound/direct[direct]: outbound connection to www.example.com:443",
]
BOB_LINES = [
    "[1988312077 0ms] inbound/vless[0]: inbound connection from 198.51.100.9:40112",
    "[1988312077 5ms] inbound/vless[0]: [bob7] inbound connection to video.example:443",
]


def connection(cid, source, host, upload, download):
    return {
        "chains": ["direct"],
        "download": download,
        "id": cid,
        "metadata": {
            "destinationIP": "",
            "destinationPort": "443",
            "dnsMode": "normal",
            "host": host,
            "network": "tcp",
            "processPath": "",
            "sourceIP": source,
            "sourcePort": "52144",
            "type": "vless/vless-in",
        },
        "rule": "final",
        "rulePayload": "",
        "start": "2025-01-15T10:20:30.123456789Z",
        "upload": upload,
    }


def months_around_now():
    """The local month texts a request made now may see (a month may end during the test)."""
    now = local_now()
    later = now + datetime.timedelta(minutes=10)
    return {now.strftime("%Y-%m"), later.strftime("%Y-%m")}


class TrafficCase(SingleAgentCase):
    def setUp(self):
        super().setUp()
        # The month's reset has run already: a roll-up during the test must not empty the tables.
        for month in months_around_now():
            with open("/tmp/vormi_reset_" + month, "w", encoding="utf-8") as f:
                f.write(month)

    def add_keys(self):
        db_script(
            "INSERT INTO routers (id, name) VALUES ('router-a', 'Alice home');"
            "INSERT INTO users (uuid, router_name, router_id) VALUES "
            "('%s', 'alice42', 'router-a'), ('%s', 'bob7', '');" % (ALICE, BOB)
        )

    def get(self, path):
        status, _, body = self.agent.request("GET", path)
        self.assertEqual(status, 200, body)
        return body.decode("utf-8")

    def poll_until(self, path, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            body = self.get(path)
            if predicate(body):
                return body
            if time.monotonic() > deadline:
                raise AssertionError("%s never matched; last answer %s" % (path, body))
            time.sleep(0.05)


class LiveConnectionsTest(TrafficCase):
    def test_stream_lines_show_in_the_live_answers(self):
        self.controller.set_log_lines(ALICE_LINES + BOB_LINES + ["not a connection line"])
        self.start()
        self.add_keys()
        lines = self.agent.log_lines()
        self.assertIn("Starting log stream reader...", lines)
        self.assertIn("Starting stats collector...", lines)
        self.assertLess(
            lines.index("Starting log stream reader..."), lines.index("Starting stats collector...")
        )

        debug = self.poll_until("/api/debug/connections", lambda b: "bob7" in b)
        self.assertEqual(
            LAST_SEEN.sub('"LastSeen":"*"', debug),
            '{"1988312077":{"LastSeen":"*","RouterName":"bob7","SourceIP":"198.51.100.9"},'
            '"3127468513":{"LastSeen":"*","RouterName":"alice42","SourceIP":"203.0.113.7"}}',
        )
        self.assertEqual(
            self.get("/api/online-status"),
            '{"%s":true,"%s":true}' % tuple(sorted([ALICE, BOB])),
        )
        self.assertEqual(
            self.get("/api/keys/connections"),
            go_json(
                {
                    ALICE: {"count": 1, "ips": ["203.0.113.7"]},
                    BOB: {"count": 1, "ips": ["198.51.100.9"]},
                }
            ).decode("utf-8"),
        )

        # The proxy logs the end of Bob's connection.
        self.controller.push_log(
            "[1988312077 3s] inbound/vless[0]: process connection from 198.51.100.9:40112: EOF"
        )
        self.poll_until("/api/debug/connections", lambda b: "bob7" not in b)
        self.assertEqual(self.get("/api/online-status"), '{"%s":true}' % ALICE)

    def test_controller_down_is_logged_and_retried(self):
        self.controller.stop()
        self.start()
        line = self.agent.wait_for_log("Log stream error: ")
        self.assertRegex(
            line,
            r'^Log stream error: Get "http://127\.0\.0\.1:9090/logs": .+, reconnecting in 5s\.\.\.$',
        )


class PollTest(TrafficCase):
    def test_a_poll_writes_rows_that_the_statistics_report(self):
        self.controller.set_log_lines(ALICE_LINES)
        # Two keys: Alice's connection is placed by the stream; the other address by nothing.
        self.controller.set_connections(
            {
                "connections": [
                    connection("c-alice", "203.0.113.7", "www.example.com", 1571, 48213),
                    connection("c-unknown", "192.0.2.99", "other.example", 10, 10),
                ],
                "downloadTotal": 48223,
                "memory": 25165824,
                "uploadTotal": 1581,
            }
        )
        self.start()
        self.add_keys()
        self.poll_until("/api/online-status", lambda b: ALICE in b)

        # The first poll comes two minutes after the start.
        deadline = time.monotonic() + 180
        while not db_query("SELECT 1 FROM traffic"):
            self.assertLess(time.monotonic(), deadline, "no traffic row after the first poll")
            time.sleep(0.5)
        rows = db_query("SELECT uuid, domain, bytes, timestamp FROM traffic")
        self.assertEqual([r[:3] for r in rows], [(ALICE, "www.example.com", 49784)])
        stamp = rows[0][3]
        self.assertEqual(
            db_query("SELECT last_ip FROM routers WHERE id = 'router-a'"), [("203.0.113.7",)]
        )

        self.assertEqual(
            self.get("/api/stats/" + ALICE),
            '{"domains":[{"name":"www.example.com","traffic":49784}],"download":49784,'
            '"last_seen":"%s","upload":0}' % stamp,
        )
        self.assertEqual(
            self.get("/api/stats/domains/" + ALICE),
            '{"domains":[{"domain":"www.example.com","bytes":49784,"last_seen":"%s"}]}' % stamp,
        )
        monthly = self.get("/api/stats/monthly")
        self.assertIn(
            monthly,
            {
                '{"stats":{"%s":49784},"year_month":"%s"}' % (ALICE, m)
                for m in months_around_now()
            },
        )
        server = self.get("/api/stats/server")
        self.assertIn(
            server,
            {
                '{"total_bytes":49784,"total_users":1,"year_month":"%s"}' % m
                for m in months_around_now()
            },
        )


if __name__ == "__main__":
    unittest.main()
