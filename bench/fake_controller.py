"""sing-box's controller for the end-to-end benchmarks, on 127.0.0.1:9090.

/logs: the lines that place STREAM connections (a source address and the router name
"router<i>" of key i each, sing-box 1.11's wording), then the stream stays open a minute and
ends; the agent reconnects and gets them again, so its entries stay fresh.
/connections: the k-th request (from 1) gets a snapshot of CONNECTIONS connections as sing-box
writes it (about 450 bytes each; nine in ten from addresses the stream names), every counter k
times the first; with "endless" as the last argument, requests from the third on get an answer
that never ends (connections without end, as fast as the socket takes them). The snapshots are
encoded before the first request, so an answer costs one write of ready bytes; each request
is noted in /tmp/bench/controller_requests after its answer: arrival time, its number, and the
wall and CPU time of its send (the CPU is what the controller took from the agent's machine).
Usage: python3 fake_controller.py CONNECTIONS STREAM [endless]"""

import http.server
import json
import socketserver
import sys
import time

connections, stream = int(sys.argv[1]), int(sys.argv[2])
endless = len(sys.argv) > 3 and sys.argv[3] == "endless"


def source(i):
    return "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)


def connection(i, factor):
    placed = i % 10 != 9
    return {
        "chains": ["direct"],
        "download": 48213 * factor + i,
        "id": "%08x-5f0c-4b7e-9d2a-%012x" % (i, i),
        "metadata": {
            "destinationIP": "",
            "destinationPort": "443",
            "dnsMode": "normal",
            "host": "host%d.example.com" % (i % 500),
            "network": "tcp",
            "processPath": "",
            "sourceIP": source(i % stream) if placed else "192.0.%d.%d" % (i >> 8 & 255, i & 255),
            "sourcePort": str(20000 + i % 40000),
            "type": "vless/vless-in",
        },
        "rule": "final",
        "rulePayload": "",
        "start": "2026-12-14T10:20:30.123456789Z",
        "upload": 1571 * factor,
    }


def snapshot(factor):
    return json.dumps({"connections": [connection(i, factor) for i in range(connections)],
                       "downloadTotal": 1, "memory": 25165824, "uploadTotal": 1},
                      separators=(",", ":"), sort_keys=True).encode()


snapshots = [snapshot(1), snapshot(2)]
log_lines = b"".join(
    json.dumps({"type": "info", "payload": payload}).encode() + b"\n"
    for i in range(stream)
    for payload in ("[%d 0ms] inbound/vless[0]: inbound connection from %s:%d"
                    % (1000000 + i, source(i), 20000 + i),
                    "[%d 3ms] inbound/vless[0]: [router%d] inbound connection to host.example:443"
                    % (1000000 + i, i)))
with open("/tmp/bench/controller_ready", "w") as f:
    f.write(str(len(snapshots[0])))
served = 0


class Controller(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global served
        if self.path == "/logs":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(log_lines)
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
            return
        served += 1
        arrived = time.time()
        if endless and served >= 3:
            self.note_request(arrived, 0, 0)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            piece = b",".join(json.dumps(connection(i, 1), separators=(",", ":")).encode()
                              for i in range(1000))
            try:
                self.wfile.write(b'{"connections":[' + piece)
                while True:
                    self.wfile.write(b"," + piece)
            except OSError:
                pass  # the agent stopped reading
            self.close_connection = True
            return
        body = snapshots[min(served, len(snapshots)) - 1]
        wall, cpu = time.time(), time.thread_time()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.note_request(arrived, time.time() - wall, time.thread_time() - cpu)

    @staticmethod
    def note_request(arrived, send_wall, send_cpu):
        # After the send, so that noting it costs the agent's poll nothing.
        with open("/tmp/bench/controller_requests", "a") as f:
            f.write("%.6f %d %.6f %.6f\n" % (arrived, served, send_wall, send_cpu))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", 9090), Controller).serve_forever()
