"""The demo's simulated neighbours and the agent, run inside scripts/demo's mount namespace."""

import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

AGENT_DIR = "/opt/tarvo-agent"
WORK = "/tmp/demo"
SINGBOX_FILE = AGENT_DIR + "/sing-box/config.json"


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


# The panel's key list: the node takes these at its start-up full sync.
PANEL_KEYS = [
    {"uuid": "6f1c2a4e-3b7d-4e8a-9c1f-2d5e8b7a4c01", "router_name": "alice-home",
     "created_at": "2026-11-01T09:00:00Z", "expires_at": "2027-11-01T00:00:00Z",
     "is_active": True, "router_id": "r-alice", "email": "alice@example.com"},
    {"uuid": "0b9d7e5c-1a2f-4c3d-8e6b-5f4a3c2b1d02", "router_name": "bob-office",
     "created_at": "2026-11-15T14:30:00Z", "expires_at": None,
     "is_active": True, "router_id": "r-bob", "email": "bob@example.com"},
    {"uuid": "9e8d7c6b-5a4f-4e3d-b2c1-a0f9e8d7c603", "router_name": "carol-cabin",
     "created_at": "2026-12-01T08:15:00Z", "expires_at": "2027-06-01T00:00:00Z",
     "is_active": True, "router_id": "r-carol", "email": "carol@example.com"},
]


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
    panel.route("GET", "/api/plek/<id>/users", 200, {"users": PANEL_KEYS})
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
    print("  # the three keys of the simulated panel arrive with the start-up full sync; ask again:")
    print("  curl -s -X POST %s/api/sync" % api)
    print("  # pull the panel's settings (config.yaml is rewritten), then a full sync:")
    print("  curl -s -X POST %s/api/sync/trigger" % api)
    print("Lines starting [panel] are the calls the node makes on the simulated panel.")
    print(flush=True)

    env = {"PATH": fake_bin.dir + ":/usr/sbin:/usr/bin:/sbin:/bin", "TZ": os.environ.get("TZ", "")}
    agent = subprocess.Popen([binary], env={k: v for k, v in env.items() if v})
    try:
        status = agent.wait()
    except KeyboardInterrupt:
        agent.send_signal(signal.SIGINT)
        status = agent.wait()
    finally:
        panel.stop()
        controller.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
