#!/usr/bin/env bash
# Our Kademlia DHT against js-libp2p's kad-dht, in one run on this machine.
# For each network size N it starts N DHT nodes on loopback, each its own
# process (ours: bench_dht_node; js: tests/interop/dht_bench.mjs), joins them
# one after another through the first, and then measures:
#   - puts and gets one at a time (node i stores under its own shard key,
#     node i looks up the key of node i + N/2), then all N at once;
#   - time per operation (taken inside the node, from command to result),
#     hops, and how many succeeded;
#   - resident memory per node, idle after joining: VmRSS, PSS (which shares
#     each library page out among the processes that map it) and private
#     memory, from /proc;
#   - the memory that 50 of our nodes and 5 js peers occupy, each group on its
#     own: the sum of their PSS. Summed RSS would count every shared library
#     page once per process.
# Both kinds of node get the very same JSON-line commands. Only 127.0.0.1 is
# ever dialed.
#
# Usage: bench/dht_vs_js.sh [build-dir] [our sizes] [js sizes]
#        e.g. bench/dht_vs_js.sh build "10 30 50" "10 30 50"
# Needs the build (bench_dht_node) and tests/interop/node_modules (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ours_sizes=${2-"10 30 50"}
js_sizes=${3-"10 30 50"}

exec python3 - "$build/bench_dht_node" "$ours_sizes" "$js_sizes" <<'PY'
import json, os, statistics, subprocess, sys, threading, time

OURS, JS = "ours", "js-libp2p"
node_binary, ours_sizes, js_sizes = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
interop = os.path.join(os.getcwd(), "tests", "interop")
OP_BOUND = 300  # seconds for any one phase


class Node:
    def __init__(self, kind):
        if kind == OURS:
            argv, cwd = [node_binary], None
        else:
            argv, cwd = ["node", "dht_bench.mjs"], interop
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.replies, self.ready = {}, None
        self.cond = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                if msg.get("event") == "ready":
                    self.ready = msg
                elif "id" in msg:
                    self.replies[msg["id"]] = msg
                self.cond.notify_all()

    def wait_ready(self):
        with self.cond:
            if not self.cond.wait_for(lambda: self.ready is not None, OP_BOUND):
                raise RuntimeError("a node did not start")
        return self.ready

    def send(self, **cmd):
        self.next_id += 1
        cmd["id"] = self.next_id
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def reply(self, rid, deadline):
        with self.cond:
            self.cond.wait_for(lambda: rid in self.replies, max(0.0, deadline - time.monotonic()))
            return self.replies.get(rid, {"ok": False, "error": "no answer in time"})

    def memory_mib(self):
        """(RSS, PSS, private) in MiB."""
        with open(f"/proc/{self.proc.pid}/smaps_rollup") as f:
            kb = {l.split(":")[0]: int(l.split()[1]) for l in f if l.split(":")[0] in
                  ("Rss", "Pss", "Private_Clean", "Private_Dirty")}
        return kb["Rss"] / 1024, kb["Pss"] / 1024, (kb["Private_Clean"] + kb["Private_Dirty"]) / 1024

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def join(self):
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def key(phase, i):
    return f"/llama-cluster/bench-{phase}/shard/{i}"


def value(phase, i, peer):
    # About the size of a shard announcement.
    caps = ('{"cpu_cores":8,"memory_total_mb":16384,"memory_available_mb":8192,"gpu_available":false,'
            '"gpu_memory_mb":0,"network_bandwidth_mbps":1000,"current_load":0.1,"active_requests":0,'
            '"max_concurrent":4,"reputation":1.0,"shard_loaded":true,"worker_threads":8,"latency_ms":1.0}')
    return (f'{{"peer_id":"{peer}","shard_id":{i},"total_shards":4,"layer_start":0,"layer_end":20,'
            f'"total_layers":80,"model_name":"llama-70b","multiaddr":"/ip4/127.0.0.1/udp/4001/quic-v1",'
            f'"capabilities":{caps},"timestamp":1700000000,"phase":"{phase}"}}')


def run_ops(nodes, ops, at_once):
    """ops: (node index, command) pairs. Returns the replies and the wall time."""
    start = time.monotonic()
    deadline = start + OP_BOUND
    replies = []
    if at_once:
        ids = [(n, nodes[n].send(**cmd)) for n, cmd in ops]
        replies = [nodes[n].reply(rid, deadline) for n, rid in ids]
    else:
        for n, cmd in ops:
            replies.append(nodes[n].reply(nodes[n].send(**cmd), deadline))
    return replies, time.monotonic() - start


def summary(replies, wall):
    ok = [r for r in replies if r.get("ok")]
    ms = [r["ms"] for r in ok]
    hops = [r.get("hops", 0) for r in ok]
    out = {"n": len(replies), "ok": len(ok), "wall_s": wall,
           "mean_ms": statistics.mean(ms) if ms else float("nan"),
           "p50_ms": statistics.median(ms) if ms else float("nan"),
           "max_ms": max(ms) if ms else float("nan"),
           "mean_hops": statistics.mean(hops) if hops else float("nan"),
           "max_hops": max(hops) if hops else 0}
    local = [r for r in ok if r.get("local")]
    if local:
        out["local"] = len(local)
        net = [r["ms"] for r in ok if not r.get("local")]
        out["net_mean_ms"] = statistics.mean(net) if net else float("nan")
    firsts = [r["first_ms"] for r in ok if r.get("first_ms") is not None]
    if firsts:
        out["first_mean_ms"] = statistics.mean(firsts)
    return out


def join(kind, nodes):
    """Joins every node through the first, one after another; returns the join times."""
    infos = [node.wait_ready() for node in nodes]
    entry = infos[0]["addrs"][0]
    joins = []
    for i in range(1, len(nodes)):
        r = nodes[i].reply(nodes[i].send(cmd="bootstrap", addr=entry), time.monotonic() + OP_BOUND)
        if not r.get("ok"):
            raise RuntimeError(f"{kind} node {i} could not join: {r}")
        joins.append(r["ms"])
    time.sleep(2)  # let the last identify and table updates settle
    return infos, joins


def stop_all(nodes):
    for node in nodes:
        node.stop()
    for node in nodes:
        node.join()


def group_memory(kind, n):
    """Summed RSS and PSS of n joined, idle nodes running on their own."""
    nodes = [Node(kind) for _ in range(n)]
    try:
        join(kind, nodes)
        idle = [node.memory_mib() for node in nodes]
        return sum(m[0] for m in idle), sum(m[1] for m in idle)
    finally:
        stop_all(nodes)


def measure(kind, n):
    nodes = [Node(kind) for _ in range(n)]
    try:
        infos, joins = join(kind, nodes)
        idle = [node.memory_mib() for node in nodes]
        result = {"join_mean_ms": statistics.mean(joins),
                  "rss_mib": statistics.mean(m[0] for m in idle),
                  "pss_mib": statistics.mean(m[1] for m in idle),
                  "private_mib": statistics.mean(m[2] for m in idle)}
        peers = [info["peer_id"] for info in infos]
        far = lambda i: (i + n // 2) % n
        for mode, at_once in (("one", False), ("all", True)):
            phase = f"{mode}-{n}"
            puts = [(i, {"cmd": "put", "key": key(phase, i), "value": value(phase, i, peers[i])}) for i in range(n)]
            gets = [(i, {"cmd": "get", "key": key(phase, far(i)), "value": value(phase, far(i), peers[far(i)])})
                    for i in range(n)]
            result[f"put_{mode}"] = summary(*run_ops(nodes, puts, at_once))
            result[f"get_{mode}"] = summary(*run_ops(nodes, gets, at_once))
        result["busy_rss_mib"] = statistics.mean(node.memory_mib()[0] for node in nodes)
        return result
    finally:
        stop_all(nodes)


results = {}
for kind, sizes in ((OURS, ours_sizes), (JS, js_sizes)):
    for size in sizes:
        n = int(size)
        print(f"measuring {n} {kind} nodes ...", file=sys.stderr, flush=True)
        try:
            results[(kind, n)] = measure(kind, n)
        except Exception as e:  # report and go on with the other sizes
            print(f"  failed: {e}", file=sys.stderr, flush=True)
        print(f"  {json.dumps(results.get((kind, n)))}", file=sys.stderr, flush=True)

groups = {}
if ours_sizes and js_sizes:
    for kind, n in ((OURS, 50), (JS, 5)):
        print(f"memory of {n} {kind} nodes on their own ...", file=sys.stderr, flush=True)
        try:
            groups[kind] = group_memory(kind, n)
        except Exception as e:
            print(f"  failed: {e}", file=sys.stderr, flush=True)


def cell(v, fmt="{:.1f}"):
    return "-" if v is None or v != v else fmt.format(v)


rows = [("join (bootstrap), mean ms", lambda r: r["join_mean_ms"], "lower")]
for op in ("put", "get"):
    for mode, label in (("one", "one at a time"), ("all", "all at once")):
        k = f"{op}_{mode}"
        rows += [(f"{op} {label}: ok", lambda r, k=k: f'{r[k]["ok"]}/{r[k]["n"]}', None),
                 (f"{op} {label}: mean ms", lambda r, k=k: r[k]["mean_ms"], "lower"),
                 (f"{op} {label}: p50 ms", lambda r, k=k: r[k]["p50_ms"], "lower"),
                 (f"{op} {label}: max ms", lambda r, k=k: r[k]["max_ms"], "lower"),
                 (f"{op} {label}: mean hops", lambda r, k=k: r[k]["mean_hops"], None)]
        if mode == "all":
            rows.append((f"{op} {label}: wall s", lambda r, k=k: r[k]["wall_s"], "lower"))
        if op == "get":
            rows += [(f"get {label}: from own copy", lambda r, k=k: r[k].get("local", 0), None),
                     (f"get {label}: mean ms, network only", lambda r, k=k: r[k].get("net_mean_ms", r[k]["mean_ms"]),
                      "lower"),
                     (f"get {label}: mean ms to first value", lambda r, k=k: r[k].get("first_mean_ms"), "lower")]
rows += [("idle RSS per node, MiB", lambda r: r["rss_mib"], "lower"),
         ("idle PSS per node, MiB", lambda r: r["pss_mib"], "lower"),
         ("idle private memory per node, MiB", lambda r: r["private_mib"], "lower"),
         ("RSS after the runs, MiB", lambda r: r["busy_rss_mib"], "lower")]

sizes = sorted({n for (_, n) in results})
for n in sizes:
    a, b = results.get((OURS, n)), results.get((JS, n))
    print(f"\nN = {n}")
    print(f"{'':42}{'ours':>12}{'js-libp2p':>12}{'js/ours':>9}")
    for name, get, better in rows:
        va = get(a) if a else None
        vb = get(b) if b else None
        if isinstance(va, str) or isinstance(vb, str):
            print(f"{name:42}{va or '-':>12}{vb or '-':>12}")
            continue
        ratio = "-"
        if better and va and vb and va == va and vb == vb and va > 0:
            ratio = f"{vb / va:.1f}x"
        print(f"{name:42}{cell(va):>12}{cell(vb):>12}{ratio:>9}")

print("\nGoals (this run):")
all_ok = all(r[k]["ok"] == r[k]["n"] for (kind, _), r in results.items() if kind == OURS
             for k in ("put_one", "get_one", "put_all", "get_all"))
print(f"  every put and get of ours succeeded: {'yes' if all_ok else 'NO'}")
for n in sizes:
    a, b = results.get((OURS, n)), results.get((JS, n))
    if not (a and b):
        continue
    # Gets answered from our own copy say nothing of the network: they are
    # compared without those where there are others, and left out otherwise.
    halves = []
    for k in ("put_one", "get_one", "put_all", "get_all"):
        ours_ms = a[k].get("net_mean_ms", a[k]["mean_ms"])
        if ours_ms == ours_ms:
            halves.append((k, ours_ms / b[k]["mean_ms"]))
    worst = max(halves, key=lambda h: h[1])
    print(f"  N = {n}: our mean times at most half of js: {'yes' if worst[1] <= 0.5 else 'NO'}"
          f" (largest ours/js {worst[1]:.2f}, {worst[0]}; compared: {', '.join(h[0] for h in halves)})")
if OURS in groups and JS in groups:
    (ours_rss, ours_pss), (js_rss, js_pss) = groups[OURS], groups[JS]
    print(f"  50 of our nodes in less memory than 5 js peers (summed PSS): "
          f"{'yes' if ours_pss < js_pss else 'NO'} ({ours_pss:.0f} MiB vs {js_pss:.0f} MiB); "
          f"summed RSS: {ours_rss:.0f} MiB vs {js_rss:.0f} MiB")
PY
