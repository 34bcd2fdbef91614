"""The agent scraped by a real Prometheus (Debian's `prometheus`) on loopback, with the packaged
rules loaded: the target is up, series carry the agent's values, every rule evaluates, an alert
follows sing-box's state, and every query of the packaged Grafana dashboard (and every metric
name in it and in the rules) is one the agent exports."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import DB_PATH, WORK_DIR, E2ETestCase, free_port
from test_prometheus import parse_exposition

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "packaging", "prometheus", "tarvo-agent.rules.yml")
DASHBOARD = os.path.join(HERE, "packaging", "grafana", "tarvo-agent.json")
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"

# ------------------------------------------------------------------------------------------
# Metric names in PromQL text: what is left once strings, label matchers, ranges, grouping
# clauses, numbers and Grafana's variables are taken out, without functions and keywords.

KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "offset", "bool",
            "and", "or", "unless", "inf", "nan"}


def metric_names(expr):
    text = re.sub(r"\$\{?\w+\}?", " ", expr)  # $node, ${node}, $__rate_interval
    text = re.sub(r'"(?:[^"\\]|\\.)*"', " ", text)
    text = re.sub(r"\{[^}]*\}", " ", text)
    text = re.sub(r"\[[^\]]*\]", " ", text)
    text = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    text = re.sub(r"\boffset\s+\w+", " ", text)
    text = re.sub(r"(?<![\w:])\d+(?:\.\d+)?(?:e[+-]?\d+)?", " ", text)
    names = set()
    for m in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", text):
        if re.match(r"\s*\(", text[m.end():]) or m.group(0).lower() in KEYWORDS:
            continue
        names.add(m.group(0))
    return names


def dashboard_queries(dashboard):
    """(title, expr) of every panel target, rows' nested panels included."""
    out = []

    def walk(panels):
        for panel in panels:
            for target in panel.get("targets", []):
                out.append((panel["title"], target["expr"]))
            walk(panel.get("panels", []))

    walk(dashboard["panels"])
    return out


def variable_metric(variable):
    """The metric of a `label_values(metric, label)` variable query."""
    query = variable["query"]
    query = query["query"] if isinstance(query, dict) else query
    m = re.fullmatch(r"label_values\((\w+),\s*(\w+)\)", query)
    if not m:
        raise AssertionError("not a label_values query: %r" % query)
    return m.group(1), m.group(2)


def rule_expressions(path):
    """The expr of every rule, read without a YAML library: each is a quoted one-liner or a
    block (`expr: |`) of lines indented deeper than the key."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    exprs = []
    for i, line in enumerate(lines):
        m = re.match(r"^(\s*)expr: (.*)$", line)
        if not m:
            continue
        if m.group(2).strip() != "|":
            exprs.append(m.group(2).strip())
            continue
        indent, block = len(m.group(1)), []
        for follow in lines[i + 1:]:
            if follow.strip() and len(follow) - len(follow.lstrip()) <= indent:
                break
            block.append(follow.strip())
        exprs.append(" ".join(block))
    return exprs


class MetricNamesTest(unittest.TestCase):
    """The name extraction itself, on the shapes the dashboard and the rules use."""

    def test_names_without_functions_labels_and_variables(self):
        cases = [
            ('sum by (instance, le) (rate(a_bucket{instance=~"$node", x="y{z}"}[$__rate_interval]))',
             {"a_bucket"}),
            ('histogram_quantile(0.95, sum by (class, le) (rate(b_bucket[5m])))', {"b_bucket"}),
            ("time() - (c or d{job=\"tarvo-agent\"}) > 600", {"c", "d"}),
            ("e - e offset 30m > 0 and min_over_time(f[30m]) > 0", {"e", "f"}),
            ("g > 256 * 1024 * 1024", {"g"}),
            ("h / on (instance) group_left (version) i > 1e9", {"h", "i"}),
            ("tarvo_agent:api_requests:rate5m", {"tarvo_agent:api_requests:rate5m"}),
        ]
        for expr, names in cases:
            with self.subTest(expr=expr):
                self.assertEqual(metric_names(expr), names)


# ------------------------------------------------------------------------------------------


class Prometheus:
    """One Prometheus server on loopback with its own data directory."""

    def __init__(self, agent_port, rules):
        self.port = free_port()
        self.dir = os.path.join(WORK_DIR, "prometheus")
        os.makedirs(self.dir + "/data", exist_ok=True)
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(
                "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                "rule_files:\n  - %s\n"
                "scrape_configs:\n  - job_name: tarvo-agent\n    static_configs:\n"
                "      - targets: ['127.0.0.1:%d']\n" % (rules, int(agent_port))
            )
        self.log_path = os.path.join(self.dir, "prometheus.log")
        argv = [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + self.dir + "/data",
                "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"]
        setpriv = shutil.which("setpriv")
        if setpriv:
            argv = [setpriv, "--pdeathsig", "KILL", "--"] + argv
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def get(self, path, **params):
        url = "http://127.0.0.1:%d%s" % (self.port, path)
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.loads(answer.read())

    def query(self, expr):
        """The result list of an instant query; fails on an error answer."""
        answer = self.get("/api/v1/query", query=expr)
        if answer.get("status") != "success":
            raise AssertionError("query %r: %r" % (expr, answer))
        return answer["data"]["result"]

    def value(self, expr):
        """The single value of an instant query, or None when it has no result."""
        result = self.query(expr)
        if not result:
            return None
        if len(result) != 1:
            raise AssertionError("%r gave %d series: %r" % (expr, len(result), result))
        return float(result[0]["value"][1])

    def wait_for(self, condition, what, timeout=60):
        """Polls `condition` (a function; exceptions from a server not yet ready count as not
        yet) until it returns something true, which is returned."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("prometheus exited; its log:\n" + self.log())
            try:
                got = condition()
                if got:
                    return got
            except (OSError, urllib.error.URLError, ValueError, KeyError) as error:
                last = error
            if time.monotonic() > deadline:
                raise AssertionError("%s never happened (last error: %r); prometheus log:\n%s"
                                     % (what, last, self.log()))
            time.sleep(0.2)


def proc_start_time(pid):
    """The process's start time as Unix seconds, from /proc the way process exporters read it."""
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open("/proc/stat", encoding="utf-8") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    return boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")


@unittest.skipUnless(os.access(PROMETHEUS, os.X_OK), "prometheus is not installed")
class PrometheusServerTest(E2ETestCase):
    def test_scraped_rules_evaluate_and_every_dashboard_query_runs(self):
        self.write_config()
        agent = self.start_agent()
        # A 404, so the dashboard's error panel has a series to show.
        self.assertEqual(agent.request("GET", "/nothing")[0], 404)
        prometheus = Prometheus(self.port, RULES)
        self.addCleanup(prometheus.stop)
        instance = "127.0.0.1:%d" % int(self.port)

        def target_up():
            targets = prometheus.get("/api/v1/targets")["data"]["activeTargets"]
            return len(targets) == 1 and targets[0]["health"] == "up" and targets[0]

        target = prometheus.wait_for(target_up, "the agent's target up")
        self.assertEqual(target["labels"], {"instance": instance, "job": "tarvo-agent"})
        self.assertEqual(target["lastError"], "")

        # Series with values the test knows independently. A target shows up before its
        # scrape's samples are stored: they are read once there.
        def known_values():
            values = [prometheus.value(expr) for expr in (
                'tarvo_agent_build_info{version="2.0.2"}', "process_start_time_seconds",
                "tarvo_agent_singbox_active")]
            return None not in values and values

        build, started, active = prometheus.wait_for(known_values, "a scrape's samples stored")
        self.assertEqual(build, 1)
        self.assertAlmostEqual(started, proc_start_time(agent.proc.pid), delta=0.02)
        self.assertEqual(active, 1)
        prometheus.wait_for(
            lambda: prometheus.value("tarvo_agent_database_size_bytes") == os.stat(DB_PATH).st_size,
            "the database's size")
        # Prometheus's own scrapes, counted and timed by the agent.
        prometheus.wait_for(
            lambda: (prometheus.value('tarvo_agent_api_requests_total{route="/metrics",code="2xx"}')
                     or 0) >= 3
            and (prometheus.value('tarvo_agent_api_request_duration_seconds_count{class="scrape"}')
                 or 0) >= 3,
            "three scrapes counted and timed")
        # The start-up full sync reached the panel a second after the start.
        prometheus.wait_for(
            lambda: prometheus.value("tarvo_agent_last_successful_sync_timestamp_seconds"),
            "the full sync's time")

        # Every rule loads and evaluates without an error.
        def rules_evaluated():
            groups = prometheus.get("/api/v1/rules")["data"]["groups"]
            rules = [rule for group in groups for rule in group["rules"]]
            done = all(rule["health"] == "ok" and rule["lastEvaluation"] > "2000" for rule in rules)
            return done and (groups, rules)

        groups, rules = prometheus.wait_for(rules_evaluated, "every rule evaluated")
        self.assertEqual(sorted(g["name"] for g in groups), ["tarvo-agent.alerts", "tarvo-agent.recording"])
        self.assertEqual(len(rules), 21)
        prometheus.wait_for(lambda: prometheus.query("tarvo_agent:api_requests:rate5m"),
                            "a recording rule's output")

        # sing-box stops: its alert becomes pending (it fires after 2 minutes), and goes when
        # sing-box is back. Nothing else alerts on a healthy node.
        def alerts():
            return {a["labels"]["alertname"]: a["state"]
                    for a in prometheus.get("/api/v1/alerts")["data"]["alerts"]}

        prometheus.wait_for(lambda: alerts() == {}, "no alert on the healthy node")
        self.fake_bin.set_singbox_active(False)
        prometheus.wait_for(lambda: alerts() == {"TarvoAgentSingBoxNotActive": "pending"},
                            "the sing-box alert pending")
        self.fake_bin.set_singbox_active(True)
        prometheus.wait_for(lambda: alerts() == {}, "the sing-box alert gone")

        # The first poll comes two minutes after the start; the dashboard's poll panels need it.
        prometheus.wait_for(
            lambda: prometheus.value("tarvo_agent_last_successful_poll_timestamp_seconds"),
            "the first poll", timeout=180)

        with open(DASHBOARD, encoding="utf-8") as f:
            dashboard = json.load(f)
        queries = dashboard_queries(dashboard)
        self.assertGreater(len(queries), 30)
        for title, expr in queries:
            query = expr.replace("$node", ".+").replace("$__rate_interval", "1m")
            with self.subTest(panel=title, expr=expr):
                self.assertTrue(prometheus.query(query), "no series")
        node = next(v for v in dashboard["templating"]["list"] if v["name"] == "node")
        metric, label = variable_metric(node)
        values = prometheus.get("/api/v1/label/%s/values" % label, **{"match[]": metric})["data"]
        self.assertEqual(values, [instance])

        # Every metric name of the dashboard and of the rules is one the agent's scrape shows
        # (the rules' `up` is Prometheus's own; names with ':' are the recording rules').
        status, _, body = agent.request("GET", "/metrics")
        self.assertEqual(status, 200)
        types, samples = parse_exposition(body.decode("utf-8"))
        shown = set(types) | {name for name, _ in samples}
        used = {name for _, expr in queries for name in metric_names(expr)} | {metric}
        ruled = {name for expr in rule_expressions(RULES) for name in metric_names(expr)}
        ruled = {name for name in ruled if ":" not in name} - {"up"}
        self.assertGreater(len(used), 25)
        self.assertEqual(used - shown, set())
        self.assertEqual(ruled - shown, set())
        self.assertEqual(
            {name for name in ruled | used if not name.startswith(("tarvo_agent_", "process_"))},
            set())


if __name__ == "__main__":
    unittest.main()
