"""The panel for the end-to-end benchmarks: answers the registration, heartbeats and events with
200, the settings pull with 404 (the agent keeps its own settings), and the key list with the
number of keys written in /tmp/bench/panel_keys (0 or the count given here), each key about 220
bytes of JSON with a router name "router<i>". The answers are built before the agent starts, so
they cost the panel, not the agent; /tmp/bench/panel_answer_bytes then holds the large one's size.
Usage: python3 fake_panel.py PORT KEYS"""

import http.server
import socketserver
import sys

port, keys = int(sys.argv[1]), int(sys.argv[2])


def users_answer(n):
    parts = []
    for i in range(n):
        parts.append(
            '{"uuid":"%08x-3b7d-4e8a-9c1f-%012x","router_name":"router%d",'
            '"created_at":"2026-11-01T09:00:00Z","expires_at":"2099-11-01T00:00:00Z",'
            '"is_active":true,"router_id":"r-%d","email":"user%d@example.com"}'
            % (i, i * 7919, i, i, i))
    return ('{"users":[' + ",".join(parts) + "]}").encode()


answers = {0: users_answer(0), keys: users_answer(keys)}
with open("/tmp/bench/panel_answer_bytes", "w") as f:
    f.write(str(len(answers[keys])))


class Panel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.endswith("/users"):
            with open("/tmp/bench/panel_keys") as f:
                self.answer(200, answers[int(f.read())])
        else:
            self.answer(404, b"")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(200, b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


Server(("127.0.0.1", port), Panel).serve_forever()
