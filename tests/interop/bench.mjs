// Measures two js-libp2p peers (peer.mjs processes) on loopback: throughput
// over one and over 16 streams (with the CPU time both peers spent per GiB
// moved), new connections per second (one dialer, and
// 16 dialers with identities of their own side by side) and the idle RSS of a
// peer process. Prints one JSON object.
//
// Usage: node bench.mjs [--mib N] [--handshakes N]
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name)
  return i > 0 ? Number(process.argv[i + 1]) : dflt
}
const mib = arg('--mib', 256)
const handshakes = arg('--handshakes', 200)

function startPeer () {
  const child = spawn('node', ['peer.mjs'], { cwd: new URL('.', import.meta.url).pathname, stdio: ['pipe', 'pipe', 'inherit'] })
  const waiting = []
  const queued = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line)
    if (['connection', 'disconnect', 'identify'].includes(msg.event)) return
    const w = waiting.shift()
    if (w) w(msg); else queued.push(msg)
  })
  const next = () => new Promise((resolve) => {
    const q = queued.shift()
    if (q) resolve(q); else waiting.push(resolve)
  })
  const command = async (cmd) => {
    child.stdin.write(JSON.stringify(cmd) + '\n')
    const reply = await next()
    if (reply.event === 'error') throw new Error(reply.error)
    return reply
  }
  return { child, next, command }
}

function rssMiB (pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = Number(/VmRSS:\s+(\d+)/.exec(status)[1])
  return kb / 1024
}

// User and system seconds a process has used so far (clock ticks of 1/100 s).
function cpuSeconds (pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return (Number(fields[11]) + Number(fields[12])) / 100
}
const bothCpu = () => cpuSeconds(sink.child.pid) + cpuSeconds(source.child.pid)

const sink = startPeer()
const source = startPeer()
const ready = await sink.next()
await source.next()
const addr = ready.addrs[0]

// Idle: both peers up, nothing exchanged yet; give the runtime a moment to settle.
await new Promise((resolve) => setTimeout(resolve, 1000))
const idle = rssMiB(sink.child.pid)

const bytes = mib * 1024 * 1024
const gib = mib / 1024
let cpu0 = bothCpu()
const one = await source.command({ cmd: 'send', addr, bytes, streams: 1 })
const oneCpu = (bothCpu() - cpu0) / gib
cpu0 = bothCpu()
const sixteen = await source.command({ cmd: 'send', addr, bytes, streams: 16 })
const sixteenCpu = (bothCpu() - cpu0) / gib
const seq = await source.command({ cmd: 'handshakes', addr, count: handshakes, parallel: 1 })
const par = await source.command({ cmd: 'handshakes', addr, count: handshakes, parallel: 16 })

console.log(JSON.stringify({
  one_stream_mib_s: mib / (one.ms / 1000),
  one_stream_cpu_s_gib: oneCpu,
  sixteen_streams_mib_s: mib / (sixteen.ms / 1000),
  sixteen_streams_cpu_s_gib: sixteenCpu,
  sequential_conn_s: handshakes / (seq.ms / 1000),
  parallel_conn_s: handshakes / (par.ms / 1000),
  refused_dials: seq.refused + par.refused,
  idle_rss_mib: idle
}))
// Quit explicitly: a peer told by end-of-input alone may still be printing
// connection events into a closed pipe.
sink.child.stdin.end(JSON.stringify({ cmd: 'quit' }) + '\n')
source.child.stdin.end(JSON.stringify({ cmd: 'quit' }) + '\n')
