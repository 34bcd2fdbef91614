"""GET /metrics end to end: the scrape parses as Prometheus's text format 0.0.4, sits behind the
allow-list, and its counters move with requests, a regeneration, the log stream and a poll."""

import math
import re
import time
import unittest

from harness import SingleAgentCase, db_query
from test_traffic import ALICE_LINES, connection, months_around_now

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
UNLISTED = "127.0.0.2"

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
HELP_LINE = re.compile(r"^# HELP (%s) (.*)$" % NAME)
TYPE_LINE = re.compile(r"^# TYPE (%s) (counter|gauge|summary|histogram|untyped)$" % NAME)
SAMPLE_LINE = re.compile(r"^(%s)(?:\{(.*)\})? (\S+)$" % NAME)
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def parse_labels(text, line):
    labels = {}
    at = 0
    while at < len(text):
        m = LABEL.match(text, at)
        if not m:
            raise AssertionError("bad labels in %r" % line)
        name, value = m.group(1), re.sub(r'\\[\\"n]', lambda e: UNESCAPE[e.group(0)], m.group(2))
        if name in labels:
            raise AssertionError("label %s twice in %r" % (name, line))
        labels[name] = value
        at = m.end()
        if at < len(text):
            if text[at] != ",":
                raise AssertionError("bad labels in %r" % line)
            at += 1
    return labels


def family_of(name, types):
    """The declared family a sample name belongs to (a summary's _sum and _count, a histogram's
    _bucket, _sum and _count included)."""
    if name in types and types[name] not in ("summary", "histogram"):
        return name
    for suffix, kinds in (("_sum", ("summary", "histogram")), ("_count", ("summary", "histogram")),
                          ("_bucket", ("histogram",))):
        base = name[: -len(suffix)]
        if name.endswith(suffix) and types.get(base) in kinds:
            return base
    if name in types and types[name] == "summary":
        return name  # a summary's quantile lines
    return None


def parse_exposition(text):
    """{(name, frozenset(labels)): value} of a scrape, checking the text format on the way: every
    line a comment or a sample, HELP and TYPE at most once per family and before its samples, a
    family's samples together, counters ending in _total, no series twice."""
    if not text.endswith("\n"):
        raise AssertionError("the scrape does not end with a line feed")
    types, helps, samples, closed = {}, set(), {}, set()
    current = None
    for line in text[:-1].split("\n"):
        if line.startswith("#"):
            help_line, type_line = HELP_LINE.match(line), TYPE_LINE.match(line)
            if help_line:
                name = help_line.group(1)
                if name in helps:
                    raise AssertionError("HELP twice for " + name)
                helps.add(name)
            elif type_line:
                name, kind = type_line.groups()
                if name in types:
                    raise AssertionError("TYPE twice for " + name)
                if kind == "counter" and not name.endswith("_total"):
                    raise AssertionError("counter without _total: " + name)
                types[name] = kind
            elif line.startswith("# HELP") or line.startswith("# TYPE"):
                raise AssertionError("bad comment line %r" % line)
            else:
                continue
            if current is not None and current != name:
                closed.add(current)
            if name in closed:
                raise AssertionError("family %s comes back after another" % name)
            current = name
            continue
        m = SAMPLE_LINE.match(line)
        if not m:
            raise AssertionError("not a sample line: %r" % line)
        name, label_text, value = m.groups()
        family = family_of(name, types)
        if family is None:
            raise AssertionError("sample before its TYPE: %r" % line)
        if family != current:
            raise AssertionError("sample outside its family's block: %r" % line)
        labels = parse_labels(label_text or "", line)
        if name.endswith("_bucket") and types.get(family) == "histogram" and "le" not in labels:
            raise AssertionError("histogram bucket without le: %r" % line)
        number = float(value)  # raises on anything but a number, NaN or [+-]Inf
        key = (name, frozenset(labels.items()))
        if key in samples:
            raise AssertionError("series twice: %r" % line)
        samples[key] = number
    return types, samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def timed_out_counts(text):
    """API connections closed for breaking a time limit so far, by limit, from a scrape."""
    _, samples = parse_exposition(text)
    return {limit: value(samples, "tarvo_agent_api_connections_timed_out_total", limit=limit)
            for limit in ("head", "idle", "body", "answer")}


class PrometheusTest(SingleAgentCase):
    def setUp(self):
        super().setUp()
        # The month's reset has run already: a roll-up during the test must not empty the tables.
        for month in months_around_now():
            with open("/tmp/vormi_reset_" + month, "w", encoding="utf-8") as f:
                f.write(month)

    def scrape(self):
        status, headers, body = self.agent.request("GET", "/metrics")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), CONTENT_TYPE)
        text = body.decode("utf-8")
        types, samples = parse_exposition(text)
        return types, samples, text

    def scrape_until(self, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            types, samples, text = self.scrape()
            if predicate(samples):
                return types, samples
            if time.monotonic() > deadline:
                raise AssertionError("%s never showed; last scrape:\n%s" % (what, text))
            time.sleep(0.25)

    def test_parser_rejects_what_the_format_forbids(self):
        bad = [
            "x_total 1\n",  # no TYPE before the sample
            "# TYPE x counter\nx 1\n",  # counter without _total
            "# TYPE a gauge\n# TYPE a gauge\na 1\n",
            "# TYPE a gauge\na{b=\"c} 1\n",
            "# TYPE a gauge\na 1 2 3\n",
            "# TYPE a gauge\n# TYPE b gauge\nb 1\na 2\n",
            "# TYPE a gauge\na 1\na 2\n",
            "# TYPE a gauge\na one\n",
            "# TYPE a gauge\na 1",
            "# TYPE h histogram\nh_bucket 1\n",  # a bucket without its bound
            "# TYPE h histogram\nh 1\n",
        ]
        for text in bad:
            with self.subTest(text=text):
                with self.assertRaises((AssertionError, ValueError)):
                    parse_exposition(text)
        types, samples = parse_exposition(
            '# HELP s_seconds T.\n# TYPE s_seconds summary\ns_seconds_sum 0.5\ns_seconds_count 2\n'
            '# TYPE l gauge\nl{v="a\\\\b\\"c\\nd"} +Inf\n'
        )
        self.assertEqual(value(samples, "s_seconds_count"), 2)
        _, histogram = parse_exposition(
            '# TYPE h_seconds histogram\nh_seconds_count{c="x"} 3\nh_seconds_sum{c="x"} 0.5\n'
            'h_seconds_bucket{c="x",le="0.1"} 1\nh_seconds_bucket{c="x",le="+Inf"} 3\n'
        )
        self.assertEqual(value(histogram, "h_seconds_bucket", c="x", le="+Inf"), 3)
        self.assertTrue(math.isinf(value(samples, "l", v='a\\b"c\nd')))

    def test_scrape_is_behind_the_allow_list_and_counters_move(self):
        self.controller.set_log_lines(ALICE_LINES + [(5, "a type that is not text")])
        self.controller.set_connections(
            {
                "connections": [
                    connection("c-alice", "203.0.113.7", "www.example.com", 1571, 48213),
                    connection("c-other", "192.0.2.99", "other.example", 10, 10),
                ],
                "downloadTotal": 48223,
                "memory": 25165824,
                "uploadTotal": 1581,
            }
        )
        started = time.time()
        self.start()
        self.agent.wait_ready()

        types, samples, text = self.scrape()
        self.assertEqual(value(samples, "tarvo_agent_build_info", version="2.0.2"), 1)
        for family in (
            "tarvo_agent_api_requests_total",
            "tarvo_agent_regenerations_total",
            "tarvo_agent_regeneration_duration_seconds",
            "tarvo_agent_singbox_command_failures_total",
            "tarvo_agent_poll_duration_seconds",
            "tarvo_agent_poll_connections_seen_total",
            "tarvo_agent_log_lines_read_total",
            "tarvo_agent_log_lines_skipped_total",
            "tarvo_agent_log_stream_reconnects_total",
            "tarvo_agent_panel_calls_total",
            "tarvo_agent_event_queue_depth",
            "tarvo_agent_events_parked",
            "tarvo_agent_traffic_bytes_total",
            "tarvo_agent_system_cpu_usage_percent",
            # Kept by prometheus-cpp, after the families above.
            "tarvo_agent_api_request_duration_seconds",
            "tarvo_agent_regeneration_latency_seconds",
            "tarvo_agent_poll_latency_seconds",
            "tarvo_agent_api_connections_timed_out_total",
            "tarvo_agent_singbox_active",
            "tarvo_agent_database_size_bytes",
            "tarvo_agent_database_wal_size_bytes",
            "tarvo_agent_database_filesystem_avail_bytes",
            "tarvo_agent_database_filesystem_size_bytes",
            "process_cpu_seconds_total",
            "process_start_time_seconds",
            "process_resident_memory_bytes",
            "process_virtual_memory_bytes",
            "process_open_fds",
            "process_max_fds",
        ):
            self.assertIn(family, types, text)
        self.assertEqual(types["tarvo_agent_api_request_duration_seconds"], "histogram")
        # No poll yet: no time of the last successful one.
        self.assertNotIn("tarvo_agent_last_successful_poll_timestamp_seconds", types)

        # The refusal of the allow-list, as for every other management route.
        self.assertEqual(self.agent.request("GET", "/metrics", source_ip=UNLISTED)[::2], (403, b""))
        # Paths around it keep their answers.
        self.assertEqual(self.agent.request("GET", "/metricsx")[0], 404)
        self.assertEqual(self.agent.request("GET", "/api/metrics")[0], 404)
        self.assertEqual(self.agent.request("GET", "/check")[0], 200)

        # Requests count under their route pattern and status class.
        status, _, body = self.agent.request("POST", "/api/users", {})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.agent.request("GET", "/api/health")[0], 200)
        self.assertEqual(self.agent.request("PUT", "/api/users/batch", b"not json")[0], 400)

        def requests(samples, **labels):
            return value(samples, "tarvo_agent_api_requests_total", **labels) or 0

        _, after, text = self.scrape()
        self.assertEqual(requests(after, method="GET", route="/metrics", code="2xx"), 1, text)
        self.assertEqual(requests(after, method="GET", route="/metrics", code="4xx"), 1, text)
        self.assertEqual(requests(after, method="POST", route="/api/users", code="2xx"), 1, text)
        self.assertEqual(requests(after, method="GET", route="/api/health", code="2xx"), 1, text)
        self.assertEqual(
            requests(after, method="PUT", route="/api/users/batch", code="4xx"), 1, text
        )
        self.assertEqual(requests(after, method="GET", route="/check", code="2xx"), 1, text)
        self.assertEqual(requests(after, route="unmatched", code="4xx"), 2, text)

        # The key's creation regenerated and applied the file.
        regenerations = lambda s, outcome: value(s, "tarvo_agent_regenerations_total",
                                                  outcome=outcome)
        self.assertEqual(
            regenerations(after, "applied") - regenerations(samples, "applied"), 1, text
        )
        self.assertGreater(value(after, "tarvo_agent_regeneration_duration_seconds_count"), 0)
        self.assertGreater(value(after, "tarvo_agent_regeneration_duration_seconds_sum"), 0)
        # The start-up settings pull succeeds; the full sync a second later stops at registration.
        self.scrape_until(
            lambda s: value(s, "tarvo_agent_panel_calls_total", call="settings", outcome="ok") == 1
            and value(s, "tarvo_agent_panel_calls_total", call="register", outcome="failed") == 1
            and value(s, "tarvo_agent_panel_calls_total", call="users", outcome="ok") == 0,
            "the start-up panel calls",
        )
        # The queued creation event waits for the next sync cycle.
        self.assertEqual(value(after, "tarvo_agent_event_queue_depth"), 1)
        self.assertEqual(value(after, "tarvo_agent_events_parked"), 0)

        # The log stream's lines: four sent, one of them not a log entry.
        self.scrape_until(
            lambda s: value(s, "tarvo_agent_log_lines_read_total") == 4
            and value(s, "tarvo_agent_log_lines_skipped_total") == 1,
            "the log stream's lines",
        )

        # The first poll comes two minutes after the start; the only key takes both connections.
        _, polled = self.scrape_until(
            lambda s: value(s, "tarvo_agent_poll_duration_seconds_count") >= 1,
            "a poll",
            timeout=180,
        )
        self.assertEqual(value(polled, "tarvo_agent_poll_failures_total"), 0)
        self.assertEqual(value(polled, "tarvo_agent_poll_connections_seen_total"), 2)
        self.assertEqual(value(polled, "tarvo_agent_poll_connections"), 2)
        stored = db_query("SELECT COALESCE(SUM(bytes), 0) FROM traffic")[0][0]
        self.assertEqual(stored, 49784 + 20)
        self.assertEqual(value(polled, "tarvo_agent_traffic_bytes_total", source="poll"), stored)
        self.assertEqual(value(polled, "tarvo_agent_traffic_bytes_total", source="push"), 0)
        # The same poll in the histogram, and its time as the last success.
        self.assertEqual(value(polled, "tarvo_agent_poll_latency_seconds_count"), 1)
        self.assertEqual(value(polled, "tarvo_agent_poll_latency_seconds_bucket", le="+Inf"), 1)
        polled_at = value(polled, "tarvo_agent_last_successful_poll_timestamp_seconds")
        self.assertLessEqual(started, polled_at)
        self.assertLessEqual(polled_at, time.time())


if __name__ == "__main__":
    unittest.main()
