#!/usr/bin/env python3
"""Resident memory of a shard node under an inbound flood, side by side.

Each tessivar binary given is started on loopback (no bootstrap), left to
settle, then flooded by bench_inbound_flood: by default 4 identities x 50
"/json-message/1.0" streams x 7 MiB, never closed, for 10 s, while a
separate client asks for the node's capabilities twice a second. The node's
VmRSS is sampled every 100 ms; the table shows its growth over the settled
value, and how many of the client's requests were answered.

Usage: bench/inbound_budget.py FLOOD_BINARY TESSIVAR [TESSIVAR...]
         [--identities 4] [--streams 50] [--mib 7] [--seconds 10]
         [--threads 1] [--piece-kib 64]
e.g.   bench/inbound_budget.py build/bench_inbound_flood before/tessivar build/tessivar
       (--threads 4 --piece-kib 1024 writes as fast as the link takes)
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def start_node(binary, workdir):
    node = subprocess.Popen([os.path.abspath(binary), "--shard-id", "0", "--bootstrap", "", "--port", "0"], cwd=workdir,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    peer, address = None, None
    deadline = time.time() + 60
    for line in node.stdout:
        if line.startswith("Peer ID: "):
            peer = line.split(": ", 1)[1].strip()
        match = re.match(r"\[LISTEN\] Listening on: (/ip4/127\.0\.0\.1/\S+)", line)
        if match:
            address = match.group(1)
        if peer and address or time.time() > deadline:
            break
    if not (peer and address):
        node.kill()
        sys.exit(f"{binary}: no peer id or loopback address")
    # Keep draining the log so the node never blocks on a full pipe.
    log_bytes = [0]

    def drain():
        for line in node.stdout:
            log_bytes[0] += len(line.encode())

    threading.Thread(target=drain, daemon=True).start()
    return node, f"{address}/p2p/{peer}", log_bytes


def measure(binary, flood, args):
    with tempfile.TemporaryDirectory() as workdir:
        node, target, log_bytes = start_node(binary, workdir)
        try:
            time.sleep(2)
            settled = rss_mib(node.pid)
            attack = subprocess.Popen(
                [flood, "--target", target, "--identities", str(args.identities), "--streams", str(args.streams),
                 "--mib", str(args.mib), "--seconds", str(args.seconds), "--threads", str(args.threads),
                 "--piece-kib", str(args.piece_kib)],
                stdout=subprocess.PIPE, text=True)
            peak = settled
            while attack.poll() is None:
                if node.poll() is not None:
                    break
                peak = max(peak, rss_mib(node.pid))
                time.sleep(0.1)
            out = attack.communicate()[0]
            alive = node.poll() is None
            result = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
            return {"binary": binary, "settled_mib": settled, "peak_mib": peak, "growth_mib": peak - settled,
                    "alive": alive, "log_mib": log_bytes[0] / (1 << 20), **result}
        finally:
            node.kill()
            node.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("flood")
    parser.add_argument("tessivar", nargs="+")
    parser.add_argument("--identities", type=int, default=4)
    parser.add_argument("--streams", type=int, default=50)
    parser.add_argument("--mib", type=int, default=7)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--piece-kib", type=int, default=64)
    args = parser.parse_args()
    rows = [measure(binary, args.flood, args) for binary in args.tessivar]
    print(f"flood: {args.identities} identities x {args.streams} streams x {args.mib} MiB, never closed, "
          f"{args.seconds} s, {args.threads} writer threads, {args.piece_kib} KiB writes")
    print(f"{'tessivar':40}{'settled':>9}{'peak':>9}{'growth':>9}{'answered':>10}{'slowest':>9}{'accepted':>10}"
          f"{'reset':>7}")
    for r in rows:
        print(f"{r['binary'][-40:]:40}{r['settled_mib']:>8.0f}M{r['peak_mib']:>8.0f}M{r['growth_mib']:>8.0f}M"
              f"{r.get('answered', 0):>5}/{r.get('asked', 0):<4}{r.get('slowest_ms', 0):>7}ms"
              f"{r.get('mib_accepted', 0):>9.0f}M{r.get('reset', 0):>7}" + ("" if r["alive"] else "  DIED"))


if __name__ == "__main__":
    main()
