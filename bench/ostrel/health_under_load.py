#!/usr/bin/env python3
"""/health latency of ostrel while outside systems stall it.

Load: 64 signed-in connection tests of a data source whose server accepts
and never answers, and 400 unauthenticated uploads that send all but the
last byte of a 1 MiB body and then wait. The anchor is /health of the same
program in the same round with no load. Rounds alternate the programs
given (e.g. a build before and after a change); per round it prints p50
and p99 of /health without and with the load and the program's resident
memory under the load.

  bench/ostrel/health_under_load.py build/products/ostrel/cmd/ostrel [other/ostrel ...]
"""
import http.client
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
TESTS = 64
UPLOADS = 400
BODY = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Silent:
    """A server that takes connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def call(port, method, path, body=None, token=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    res = conn.getresponse()
    data = res.read()
    conn.close()
    return res.status, data


def health_latencies(port, seconds):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        conn.request("GET", "/health")
        conn.getresponse().read()
        out.append((time.monotonic() - t) * 1000)
    conn.close()
    return sorted(out)


def pct(v, p):
    return v[min(len(v) - 1, int(len(v) * p))] if v else float("nan")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_one(binary):
    tmp = tempfile.mkdtemp()
    port = free_port()
    password = "bench-" + secrets.token_hex(8)
    with open(os.path.join(tmp, "config.yaml"), "w") as f:
        f.write(f"server:\n  port: {port}\nsecurity:\n  secret_key: \"{secrets.token_hex(32)}\"\n"
                "vector_store:\n  backend: disk\n  disk_path: temp/vector_store.json\n"
                f"tandrel:\n  local_listen: \"127.0.0.1:{free_port()}\"\n")
    env = {"PATH": os.environ["PATH"], "HOME": tmp, "DEFAULT_ADMIN_PASSWORD": password}
    log = open(os.path.join(tmp, "ostrel.log"), "w")
    proc = subprocess.Popen([os.path.abspath(binary)], cwd=tmp, env=env, stdout=log, stderr=log)
    silent = Silent()
    uploads = []
    try:
        for _ in range(600):
            try:
                if call(port, "GET", "/health/live", timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        status, data = call(port, "POST", "/api/v1/auth/login", {"username": "admin", "password": password})
        token = re.search(rb'"token":"([^"]+)"', data).group(1).decode()
        ds = {"name": "silent", "type": "postgresql",
              "connection_config": {"host": "127.0.0.1", "port": silent.port, "user": "u", "password": "p",
                                    "database": "d", "description": "", "active": True}}
        status, data = call(port, "POST", "/api/v1/datasources", ds, token)
        body = json.loads(data)
        ds_id = body.get("id") or body.get("data", {}).get("id")

        idle = health_latencies(port, SECONDS)

        stop = threading.Event()
        done = []

        def test_loop():
            while not stop.is_set():
                t = time.monotonic()
                try:
                    status, _ = call(port, "POST", f"/api/v1/datasources/{ds_id}/test", None, token, timeout=120)
                    done.append((status, time.monotonic() - t))
                except OSError:
                    pass

        testers = [threading.Thread(target=test_loop, daemon=True) for _ in range(TESTS)]
        for t in testers:
            t.start()
        head = (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {BODY}\r\n\r\n").encode()
        for _ in range(UPLOADS):
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            uploads.append(s)
        chunk = b"x" * (BODY - 1)
        for s in uploads:
            try:
                s.sendall(head)
                s.settimeout(5)
                s.sendall(chunk)
            except OSError:
                pass  # refused or closed by the server
        time.sleep(1)
        loaded = health_latencies(port, SECONDS)
        rss = rss_mb(proc.pid)
        stop.set()
        refused = 0
        for s in uploads:
            try:
                s.setblocking(False)
                refused += s.recv(12).startswith(b"HTTP/1.1 503")
            except OSError:
                pass
        print(f"  connection tests answered during the load: {len(done)}"
              f"{' (first took %.1f s)' % done[0][1] if done else ''}; uploads answered 503: {refused}")
        return idle, loaded, rss
    finally:
        for s in uploads:
            s.close()
        silent.close()
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    binaries = sys.argv[1:] or ["build/products/ostrel/cmd/ostrel"]
    ratios = {b: [] for b in binaries}
    for r in range(1, ROUNDS + 1):
        for b in binaries:
            idle, loaded, rss = run_one(b)
            ratio = pct(loaded, 0.99) / pct(idle, 0.99)
            ratios[b].append(ratio)
            print(f"round {r} {b}: /health idle p50 {pct(idle, .5):.2f} ms p99 {pct(idle, .99):.2f} ms "
                  f"({len(idle)} req) | loaded p50 {pct(loaded, .5):.2f} ms p99 {pct(loaded, .99):.2f} ms "
                  f"({len(loaded)} req) | RSS {rss:.0f} MB | p99 loaded/idle {ratio:.2f}", flush=True)
    for b in binaries:
        v = sorted(ratios[b])
        print(f"{b}: p99 loaded/idle min {v[0]:.2f} median {v[len(v) // 2]:.2f}")


if __name__ == "__main__":
    main()
