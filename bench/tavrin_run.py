#!/usr/bin/env python3
"""Runs whole migrations through a real `tavrin server` and reports their times.

Used by the benchmark scripts: starts the service on a free loopback port with a
throw-away home directory, creates one project per run, starts the migration over
HTTP, waits for it to finish, and prints one JSON line per run with the wall time,
the time until its statistics first show a written row (to a tenth of a second),
and the service's peak resident memory.

  tavrin_run.py --tavrin BIN --source DSN --target DSN [--set key=value ...] [--runs N]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# The service's access token, read from its HOME once it has started.
TOKEN = ""


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"}
    if TOKEN:
        headers["Authorization"] = "Bearer " + TOKEN
    req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=60) as resp:
        text = resp.read()
        return json.loads(text) if text else None


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def connection(dsn):
    """The connection record the client would send: SQLite strings carry the file
    path in both database and dsn; the others keep the whole string as dsn."""
    kind = dsn.split(":", 1)[0].lower()
    if kind == "sqlite":
        path = dsn.split("://", 1)[1]
        return {"type": "sqlite", "database": path, "dsn": path}
    return {"type": kind, "dsn": dsn}


def parse_value(v):
    if v in ("true", "false"):
        return v == "true"
    try:
        return int(v)
    except ValueError:
        return v


class Service:
    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="tavrin-bench-home.")
        self.port = free_port()
        env = dict(os.environ, HOME=self.home)
        self.proc = subprocess.Popen([binary, "server", "--addr", f"127.0.0.1:{self.port}", "--log-level", "error"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                call(self.base, "GET", "/api/v1/health")
                global TOKEN
                with open(os.path.join(self.home, ".tavrin", "token")) as f:
                    TOKEN = f.read().strip()
                return
            except Exception:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("tavrin server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["rm", "-rf", self.home])

    def migrate(self, name, source, target, overrides, during=None):
        project = call(self.base, "POST", "/api/v1/projects", {
            "name": name,
            "source_config": connection(source),
            "target_config": connection(target),
            "transfer_config": {"on_error": "abort"},
        })
        start = time.monotonic()
        mig = call(self.base, "POST", f"/api/v1/projects/{project['id']}/migrations", overrides)
        load = None
        if during:
            cmd = during.replace("{base}", self.base).replace("{mid}", mig["id"]).replace("{token}", TOKEN)
            load = subprocess.Popen(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first_row = None
        while True:
            m = call(self.base, "GET", f"/api/v1/migrations/{mig['id']}")
            if first_row is None:
                try:
                    stats = call(self.base, "GET", f"/api/v1/migrations/{mig['id']}/stats")
                    if stats and stats.get("Rows", {}).get("Transferred", 0) > 0:
                        first_row = time.monotonic() - start
                except Exception:
                    pass
            if m["status"] in ("completed", "failed"):
                break
            time.sleep(0.1)
        elapsed = time.monotonic() - start
        self.first_row = first_row
        if load is not None:
            out, _ = load.communicate(timeout=600)
            sys.stderr.write(out)
        return mig["id"], m, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavrin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--set", action="append", default=[])
    ap.add_argument("--label", default="tavrin")
    ap.add_argument("--during", help="shell command run while the migration runs ({base}, {mid} substituted)")
    args = ap.parse_args()
    overrides = {}
    for kv in args.set:
        k, v = kv.split("=", 1)
        overrides[k] = parse_value(v)
    svc = Service(args.tavrin)
    try:
        mig_id, m, elapsed = svc.migrate(f"bench-{int(time.time()*1000)}", args.source, args.target, overrides,
                                         args.during)
        rss = peak_rss_mb(svc.proc.pid)
    finally:
        svc.stop()
    first_row = None if svc.first_row is None else round(svc.first_row, 3)
    print(json.dumps({"label": args.label, "status": m["status"], "error": m.get("error", ""),
                      "seconds": round(elapsed, 3), "first_row_seconds": first_row, "peak_rss_mb": round(rss, 1)}))
    return 0 if m["status"] == "completed" else 1


if __name__ == "__main__":
    sys.exit(main())
