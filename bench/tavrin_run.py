#!/usr/bin/env python3
"""Runs whole migrations through a real `tavrin server` and reports their times.

Used by the benchmark scripts: starts the service on a free loopback port with a
throw-away home directory, creates one project per run, starts the migration over
HTTP, waits for it to finish, and prints one JSON line per run with the wall time,
the time until its statistics first show a written row (to a tenth of a second),
the service's peak resident memory, its CPU seconds during the migration, and the
seconds each phase of the run lasted as its statistics showed them.
--watch CMD starts CMD before the migration (see Service.migrate) and adds the CPU
seconds CMD and its children spent while the migration ran, as watch_cpu_seconds.

A MongoDB source needs a saved schema plan: --analyze runs the project's analysis
first (its stream is read to the end; a line of type "error" fails the run) and
adds its wall time as analyze_seconds and its peak memory as analyze_peak_rss_mb;
the peak is then reset, so peak_rss_mb and seconds are the migration's alone.
--plan-out FILE writes the saved plan (the body of GET .../schema-plan) to FILE.

  tavrin_run.py --tavrin BIN --source DSN --target DSN [--set key=value ...] [--watch CMD]
                [--analyze [--analyze-body JSON] [--plan-out FILE]]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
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


def analyze(base, project_id, body):
    """Runs a MongoDB analysis and returns its stream's lines, parsed."""
    headers = {"Content-Type": "application/json", "Authorization": "Bearer " + TOKEN}
    req = urllib.request.Request(f"{base}/api/v1/projects/{project_id}/analyze", data=json.dumps(body).encode(),
                                 method="POST", headers=headers)
    lines = []
    with urllib.request.urlopen(req, timeout=3600) as resp:
        for raw in resp:
            if raw.strip():
                lines.append(json.loads(raw))
    errors = [l.get("error", "") for l in lines if l.get("type") == "error"]
    if errors:
        raise RuntimeError("analysis failed: " + "; ".join(errors))
    if not lines or lines[-1].get("type") != "done":
        raise RuntimeError("analysis stream ended without its done line")
    return lines


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_seconds(pid):
    """User plus system CPU seconds of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid):
    """CPU seconds of a process and all its live descendants (a browser's
    renderer, GPU and utility processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    total, todo = 0.0, [pid]
    while todo:
        p = todo.pop()
        try:
            total += cpu_seconds(p)
        except OSError:
            continue
        todo.extend(children.get(p, []))
    return total


def connection(dsn):
    """The connection record the client would send: SQLite strings carry the file
    path in both database and dsn; MongoDB strings keep the whole string as dsn and
    the database of their path as database; the others keep the string as dsn."""
    kind = dsn.split(":", 1)[0].lower()
    if kind == "sqlite":
        path = dsn.split("://", 1)[1]
        return {"type": "sqlite", "database": path, "dsn": path}
    if kind in ("mongodb", "mongodb+srv"):
        path = urllib.parse.urlsplit(dsn).path.lstrip("/")
        return {"type": "mongodb", "database": urllib.parse.unquote(path), "dsn": dsn}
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

    def migrate(self, name, source, target, overrides, during=None, analyze_body=None, plan_out=None, watch=None):
        project = call(self.base, "POST", "/api/v1/projects", {
            "name": name,
            "source_config": connection(source),
            "target_config": connection(target),
            "transfer_config": {"on_error": "abort"},
        })
        self.analyze_seconds = None
        if analyze_body is not None:
            start = time.monotonic()
            analyze(self.base, project["id"], analyze_body)
            self.analyze_seconds = time.monotonic() - start
            # The analysis's own peak, then the peak is reset to the current size
            # (Linux: "5" in clear_refs), so peak_rss_mb is the migration's alone.
            self.analyze_peak = peak_rss_mb(self.proc.pid)
            with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
                f.write("5")
            if plan_out:
                with open(plan_out, "w") as f:
                    json.dump(call(self.base, "GET", f"/api/v1/projects/{project['id']}/schema-plan"), f)
        watcher = None
        self.watch_cpu = None
        if watch:
            # Started before the migration, as a page opened beforehand would be: its
            # own start-up is not part of what watching costs. It prints "ready" once
            # loaded and then reads the migration's id from its input.
            cmd = watch.replace("{base}", self.base).replace("{token}", TOKEN)
            watcher = subprocess.Popen(cmd, shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
            for line in watcher.stdout:
                if line.strip() == "ready":
                    break
                sys.stderr.write(line)
            else:
                raise RuntimeError("the watching command ended before it was ready")
            watch_cpu_start = tree_cpu_seconds(watcher.pid)
        start = time.monotonic()
        cpu_start = cpu_seconds(self.proc.pid)
        mig = call(self.base, "POST", f"/api/v1/projects/{project['id']}/migrations", overrides)
        if watcher is not None:
            watcher.stdin.write(mig["id"] + "\n")
            watcher.stdin.flush()
        load = None
        if during:
            cmd = during.replace("{base}", self.base).replace("{mid}", mig["id"]).replace("{token}", TOKEN)
            load = subprocess.Popen(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first_row = None
        # The phases as the statistics show them, each with the time it was
        # first seen: where a run's time goes, to a tenth of a second.
        phases = []
        while True:
            m = call(self.base, "GET", f"/api/v1/migrations/{mig['id']}")
            try:
                stats = call(self.base, "GET", f"/api/v1/migrations/{mig['id']}/stats")
                now = time.monotonic() - start
                if first_row is None and stats and stats.get("Rows", {}).get("Transferred", 0) > 0:
                    first_row = now
                phase = (stats or {}).get("Phase")
                if phase and (not phases or phases[-1][0] != phase):
                    phases.append((phase, now))
            except Exception:
                pass
            if m["status"] in ("completed", "failed"):
                break
            time.sleep(0.1)
        elapsed = time.monotonic() - start
        self.phases = {}
        for i, (phase, at) in enumerate(phases):
            until = phases[i + 1][1] if i + 1 < len(phases) else elapsed
            self.phases[phase] = round(self.phases.get(phase, 0) + until - at, 1)
        self.cpu = cpu_seconds(self.proc.pid) - cpu_start
        self.first_row = first_row
        if watcher is not None:
            self.watch_cpu = tree_cpu_seconds(watcher.pid) - watch_cpu_start
            out, _ = watcher.communicate(timeout=600)
            sys.stderr.write(out)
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
    ap.add_argument("--watch", help="command started before the migration: prints 'ready', then reads the "
                                    "migration id on its input ({base}, {token} substituted)")
    ap.add_argument("--analyze", action="store_true", help="analyze the source (MongoDB) before migrating")
    ap.add_argument("--analyze-body", default="{}", help="the analysis request's JSON body")
    ap.add_argument("--plan-out", help="with --analyze: write the saved schema plan to this file")
    args = ap.parse_args()
    overrides = {}
    for kv in args.set:
        k, v = kv.split("=", 1)
        overrides[k] = parse_value(v)
    svc = Service(args.tavrin)
    try:
        mig_id, m, elapsed = svc.migrate(f"bench-{int(time.time()*1000)}", args.source, args.target, overrides,
                                         args.during, json.loads(args.analyze_body) if args.analyze else None,
                                         args.plan_out, args.watch)
        rss = peak_rss_mb(svc.proc.pid)
    finally:
        svc.stop()
    first_row = None if svc.first_row is None else round(svc.first_row, 3)
    out = {"label": args.label, "status": m["status"], "error": m.get("error", ""),
           "seconds": round(elapsed, 3), "first_row_seconds": first_row, "peak_rss_mb": round(rss, 1),
           "cpu_seconds": round(svc.cpu, 3)}
    out["phases"] = svc.phases
    if svc.watch_cpu is not None:
        out["watch_cpu_seconds"] = round(svc.watch_cpu, 3)
    if svc.analyze_seconds is not None:
        out["analyze_seconds"] = round(svc.analyze_seconds, 3)
        out["analyze_peak_rss_mb"] = round(svc.analyze_peak, 1)
    print(json.dumps(out))
    return 0 if m["status"] == "completed" else 1


if __name__ == "__main__":
    sys.exit(main())
