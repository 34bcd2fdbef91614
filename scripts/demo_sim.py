"""The demo's simulated neighbours and the agent, run inside scripts/demo's mount namespace."""

import os
import random
import signal
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

AGENT_DIR = "/opt/tarvo-agent"
WORK = "/tmp/demo"
SINGBOX_FILE = AGENT_DIR + "/sing-box/config.json"


# The demo's keys: uuid, router name (the VLESS user name sing-box logs), router id, e-mail, and
# the client addresses their connections come from.
DEMO_KEYS = [
    ("3f9c1a52-8d4b-4c61-9a0e-2b7d5e8f1c30", "home1", "r1", "home@example.com", ["203.0.113.7"]),
    ("b2e4d6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b", "office2", "r2", "office@example.com",
     ["198.51.100.23"]),
    ("7c1e9a0b-5d2f-4b8e-9c3a-6f4d2e1b0a99", "phone3", "", "phone@example.com",
     ["192.0.2.44", "192.0.2.45"]),
]
HOSTS = ["www.example.com", "rr3---sn-ab5l6n7s.googlevideo.com", "i.ytimg.com", "www.youtube.com",
         "api.example.net", "cdn.example.org", "", ""]


def panel_users():
    """The demo keys as the panel's key list carries them."""
    return {"users": [
        {"uuid": uuid, "router_name": name, "created_at": "2026-01-01T00:00:00Z",
         "expires_at": None, "is_active": True, "router_id": router, "email": email}
        for uuid, name, router, email, _ in DEMO_KEYS]}


def store_demo_keys():
    """Puts the demo keys and their routers into the agent's database, as a panel sync would."""
    con = sqlite3.connect(AGENT_DIR + "/agent.db", timeout=10)
    try:
        for uuid, name, router, email, _ in DEMO_KEYS:
            con.execute("INSERT OR REPLACE INTO users (uuid, router_name, is_active, router_id, email) "
                        "VALUES (?, ?, 1, ?, ?)", (uuid, name, router, email))
        con.execute("INSERT OR IGNORE INTO routers (id, name) VALUES ('r1', 'Home'), ('r2', 'Office')")
        con.commit()
    finally:
        con.close()


class SingBoxSimulator(threading.Thread):
    """sing-box 1.11 as the agent sees it: log lines for each new, ending or failing connection
    of the demo keys, and a /connections snapshot whose counters grow every second."""

    def __init__(self, controller):
        super().__init__(daemon=True)
        self.controller = controller
        self.stopping = threading.Event()
        self.live = {}  # connection id -> dict

    def open_connection(self):
        uuid, name, _, _, sources = random.choice(DEMO_KEYS)
        number = random.randrange(1 << 31, 1 << 32)
        source = random.choice(sources)
        port = random.randrange(30000, 60000)
        host = random.choice(HOSTS)
        destination = "" if host else "93.184.215.%d" % random.randrange(1, 250)
        target = host or destination
        self.controller.push_log("[%d 0ms] inbound/vless[0]: inbound connection from %s:%d"
                                 % (number, source, port))
        self.controller.push_log("[%d %dms] inbound/vless[0]: [%s] inbound connection to %s:443"
                                 % (number, random.randrange(20, 90), name, target))
        self.controller.push_log("[%d %dms] outbound/direct[direct]: outbound connection to %s:443"
                                 % (number, random.randrange(90, 120), target))
        cid = "%08x-%04x-4%03x-8%03x-%012x" % (random.getrandbits(32), random.getrandbits(16),
                                                random.getrandbits(12), random.getrandbits(12),
                                                random.getrandbits(48))
        self.live[cid] = {
            "number": number, "source": source, "port": port, "host": host,
            "destination": destination, "upload": 0, "download": 0,
            "rate": random.choice([2_000, 20_000, 200_000, 1_500_000]),
            "ends": time.monotonic() + random.uniform(20, 240),
            "start": time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime()),
        }

    def close_connection(self, cid):
        c = self.live.pop(cid)
        if random.random() < 0.2:
            self.controller.push_log("[%d %ds] inbound/vless[0]: process connection from %s:%d: EOF"
                                     % (c["number"], random.randrange(1, 60), c["source"], c["port"]))
        else:
            self.controller.push_log("[%d 1m12s] connection: connection upload closed" % c["number"])
            self.controller.push_log("[%d 1m13s] connection: connection download closed" % c["number"])

    def snapshot(self):
        connections = []
        for cid, c in self.live.items():
            connections.append({
                "chains": ["direct"], "download": c["download"], "id": cid,
                "metadata": {"destinationIP": c["destination"], "destinationPort": "443",
                             "dnsMode": "normal", "host": c["host"], "network": "tcp",
                             "processPath": "", "sourceIP": c["source"],
                             "sourcePort": str(c["port"]), "type": "vless/vless-in"},
                "rule": "final", "rulePayload": "", "start": c["start"], "upload": c["upload"]})
        return {"connections": connections,
                "downloadTotal": sum(c["download"] for c in self.live.values()),
                "memory": 25165824,
                "uploadTotal": sum(c["upload"] for c in self.live.values())}

    def run(self):
        while not self.stopping.wait(1.0):
            if len(self.live) < 40 and random.random() < 0.7:
                self.open_connection()
            for cid in [cid for cid, c in self.live.items() if c["ends"] < time.monotonic()]:
                self.close_connection(cid)
            for c in self.live.values():
                c["download"] += int(c["rate"] * random.uniform(0.5, 1.5))
                c["upload"] += int(c["rate"] * random.uniform(0.02, 0.1))
            self.controller.set_connections(self.snapshot())


def write_config(port, panel_url, fake_bin):
    config = {
        "server": {"port": harness.Raw(str(port)), "whitelist_ips": ["127.0.0.1", "::1"]},
        "singbox": {
            "config_path": SINGBOX_FILE,
            "binary_path": fake_bin.singbox_path,
            "server_ip": "198.51.100.20",
            "server_port": 443,
            "domain": "demo.tarvo.test",
            "cert_path": "/etc/letsencrypt/live/demo.tarvo.test/fullchain.pem",
            "key_path": "/etc/letsencrypt/live/demo.tarvo.test/privkey.pem",
            "ws_path": "/ws",
            "is_donor": False,
            "max_blocked": False,
        },
        "pelmar": {"url": panel_url, "server_id": "demo-node-1"},
        "database": {"path": AGENT_DIR + "/agent.db"},
    }
    with open(AGENT_DIR + "/config.yaml", "w", encoding="utf-8") as f:
        f.write(harness.to_yaml(config) + "\n")
    return config


def show_panel_calls(panel):
    """Prints each call the node makes on the simulated panel, as it arrives."""
    seen = 0
    while not panel.stopping.is_set():
        calls = panel.requests()
        for call in calls[seen:]:
            body = call["body"].decode("utf-8", "replace")
            print("[panel] %s %s %s" % (call["method"], call["path"], body[:160]), flush=True)
        seen = len(calls)
        time.sleep(0.2)


def main():
    binary, port = sys.argv[1], int(sys.argv[2])
    os.makedirs(AGENT_DIR + "/sing-box", exist_ok=True)
    os.makedirs(WORK, exist_ok=True)

    fake_bin = harness.FakeBin(WORK + "/fakes")
    try:
        controller = harness.FakeController()
    except OSError as error:
        sys.exit("demo: cannot listen on 127.0.0.1:9090 for the simulated controller: %s" % error)
    panel = harness.FakePanel()
    config = write_config(port, panel.url, fake_bin)
    panel.mirror_settings(config)
    panel.route("GET", "/api/plek/<id>/users", 200, panel_users())
    threading.Thread(target=show_panel_calls, args=(panel,), daemon=True).start()

    api = "http://127.0.0.1:%d" % port
    print("tarvo-agent demo: API on %s (Ctrl-C stops it)" % api)
    print("  simulated panel %s, controller http://127.0.0.1:9090" % panel.url)
    print("Try:")
    print("  curl -s %s/check" % api)
    print("  curl -s %s/api/health" % api)
    print("  curl -s %s/api/info" % api)
    print("  # create a key (a random one when \"uuid\" is left out) for router r1:")
    print("  curl -s -X POST %s/api/users -d '{\"router_id\":\"r1\",\"email\":\"a@example.com\"}'" % api)
    print("  curl -s %s/api/users" % api)
    print("  # the sing-box document now serving the keys (file: %s):" % SINGBOX_FILE)
    print("  curl -s %s/api/config/sing-box" % api)
    print("  curl -s -X PUT %s/api/routers/r1 -d '{\"name\":\"home\"}'" % api)
    print("  curl -s %s/api/config/router/r1" % api)
    print("  curl -s -X DELETE %s/api/users/<uuid>" % api)
    print("  # traffic: simulated connections of the demo keys home1, office2 and phone3; live")
    print("  # answers at once, statistics after the first poll (two minutes after the start):")
    print("  curl -s %s/api/online-status" % api)
    print("  curl -s %s/api/keys/connections" % api)
    print("  curl -s %s/api/debug/connections" % api)
    print("  curl -s %s/api/stats/server" % api)
    print("  curl -s %s/api/stats/monthly" % api)
    print("  curl -s '%s/api/stats/top-users?period=1h&limit=5'" % api)
    print("  curl -s %s/api/stats/%s" % (api, DEMO_KEYS[0][0]))
    print("  curl -s %s/api/stats/domains/%s" % (api, DEMO_KEYS[0][0]))
    print("  # the demo keys also come from the simulated panel at each full sync; ask for one:")
    print("  curl -s -X POST %s/api/sync" % api)
    print("  # pull the panel's settings (config.yaml is rewritten), then a full sync:")
    print("  curl -s -X POST %s/api/sync/trigger" % api)
    print("Lines starting [panel] are the calls the node makes on the simulated panel.")
    print(flush=True)

    env = {"PATH": fake_bin.dir + ":/usr/sbin:/usr/bin:/sbin:/bin", "TZ": os.environ.get("TZ", "")}
    agent = subprocess.Popen([binary], env={k: v for k, v in env.items() if v})
    simulator = SingBoxSimulator(controller)
    for _ in range(200):  # the agent creates its database and schema at start
        try:
            store_demo_keys()
            break
        except sqlite3.Error:
            time.sleep(0.05)
    simulator.start()
    try:
        status = agent.wait()
    except KeyboardInterrupt:
        agent.send_signal(signal.SIGINT)
        status = agent.wait()
    finally:
        simulator.stopping.set()
        panel.stop()
        controller.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
