// A js-libp2p peer driven by the interop tests and benchmarks.
//
// Usage: node peer.mjs [--listen <multiaddr>]...
// Prints one JSON object per line on stdout: first
//   {"event":"ready","peer_id":...,"addrs":[...]}
// then events ("connection", "disconnect", "identify") and the replies to the
// commands read from stdin, one JSON object per line:
//   {"cmd":"dial","addr":...}             -> {"event":"dialed","peer_id":...} | {"event":"error",...}
//   {"cmd":"ping","addr":...}             -> {"event":"ping","rtt_ms":...}
//   {"cmd":"send","addr":...,"bytes":N,"streams":K}
//                                         -> {"event":"sent","ms":...}  (N bytes split over K
//                                            streams of the bench protocol, timed until the
//                                            receiver confirmed every byte)
//   {"cmd":"handshakes","addr":...,"count":N,"parallel":K}
//                                         -> {"event":"handshakes","ms":...,"refused":R}
//                                            (N connections opened and closed by K dialers
//                                            side by side: this node and K-1 more, each its own
//                                            identity; R refused dials were retried)
//   {"cmd":"identify","addr":...}         -> {"event":"identified","protocol_version":...,
//                                            "agent_version":...,"listen_addrs":[...],"protocols":[...]}
//   {"cmd":"json","addr":...,"message":...}
//                                         -> {"event":"json_response","response":{...}}  (one
//                                            JsonMessage each way on "/json-message/1.0", each
//                                            writer closing its half after its message)
//   {"cmd":"open","addr":...,"protocol":...}
//                                         -> {"event":"opened","protocol":...} | {"event":"error",...}
//   {"cmd":"handle","protocol":...}       -> {"event":"handling"}  (a new protocol, which makes
//                                            the peer push its identify update)
//   {"cmd":"quit"}
// Other modules may add commands through the handler table below.
// Requests that arrive on "/json-message/1.0" are reported as
//   {"event":"json_request","peer_id":...,"request":{...}}
// and answered with one JsonMessage whose message is "echo:" + the request's.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { emit, serveCommands } from './driver.mjs'

const listen = []
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--listen') listen.push(process.argv[++i])
}
if (listen.length === 0) listen.push('/ip4/127.0.0.1/udp/0/quic-v1')


const makeNode = (addrs) => createLibp2p({
  addresses: { listen: addrs },
  transports: [quic()],
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() },
  // Benchmarks open connections far faster than the defaults admit.
  connectionManager: { maxConnections: 10000, inboundConnectionThreshold: 1000000, maxIncomingPendingConnections: 1000 }
})
const node = await makeNode(listen)

node.addEventListener('connection:open', (e) => {
  const c = e.detail
  emit({ event: 'connection', peer_id: c.remotePeer.toString(), addr: c.remoteAddr.toString(), direction: c.direction })
})
node.addEventListener('connection:close', (e) => {
  emit({ event: 'disconnect', peer_id: e.detail.remotePeer.toString() })
})
const identifyReport = (d) => ({
  peer_id: d.peerId.toString(),
  protocol_version: d.protocolVersion,
  agent_version: d.agentVersion,
  listen_addrs: d.listenAddrs.map((a) => a.toString()),
  protocols: d.protocols
})
// Peers identified so far, and commands waiting for a peer's first identify.
const identified = new Set()
const identifyWaiters = new Map()
node.addEventListener('peer:identify', (e) => {
  const report = identifyReport(e.detail)
  identified.add(report.peer_id)
  for (const resolve of identifyWaiters.get(report.peer_id) ?? []) resolve(report)
  identifyWaiters.delete(report.peer_id)
  emit({ event: 'identify', ...report })
})

// Benchmark sink: reads a stream to its end, then answers with the byte count.
const BENCH = '/corvane/bench/1.0.0'
await node.handle(BENCH, async (stream) => {
  let total = 0
  for await (const chunk of stream) total += chunk.byteLength
  const reply = new Uint8Array(8)
  new DataView(reply.buffer).setBigUint64(0, BigInt(total))
  stream.send(reply)
  await stream.close()
}, { maxInboundStreams: 256 })

// Reads a stream to its end (at most `limit` bytes) and parses it as JSON.
async function readJson (stream, limit = 1 << 20) {
  const chunks = []
  let total = 0
  for await (const chunk of stream) {
    total += chunk.byteLength
    if (total > limit) throw new Error('message too long')
    chunks.push(chunk.subarray())
  }
  return JSON.parse(Buffer.concat(chunks).toString('utf8'))
}

const jsonMessage = (message) => {
  const now = Date.now()
  return { from: node.peerId.toString(), message, timestamp: Math.floor(now / 1000), send_time_ms: now }
}

const JSON_MESSAGE = '/json-message/1.0'
await node.handle(JSON_MESSAGE, async (stream, connection) => {
  try {
    const request = await readJson(stream)
    emit({ event: 'json_request', peer_id: connection.remotePeer.toString(), request })
    stream.send(new TextEncoder().encode(JSON.stringify(jsonMessage('echo:' + request.message))))
    await stream.close()
  } catch (err) {
    emit({ event: 'error', cmd: 'json_request', error: String(err?.message ?? err) })
    stream.abort(err)
  }
})

async function sendOne (conn, bytes) {
  const stream = await conn.newStream(BENCH, { maxOutboundStreams: 256 })
  const chunk = new Uint8Array(64 * 1024).fill(7)
  let left = bytes
  while (left > 0) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left)
    left -= piece.length
    if (!stream.send(piece)) await stream.onDrain()
  }
  await stream.close()
  let got = 0
  for await (const c of stream) got += c.byteLength
  if (got !== 8) throw new Error('bench receiver did not confirm')
}

const commands = {
  async send ({ addr, bytes, streams }) {
    const conn = await node.dial(multiaddr(addr))
    const start = performance.now()
    const per = Math.floor(bytes / streams)
    await Promise.all(Array.from({ length: streams }, () => sendOne(conn, per)))
    return { event: 'sent', ms: performance.now() - start }
  },
  async handshakes ({ addr, count, parallel }) {
    const ma = multiaddr(addr)
    // One node joins concurrent dials to one peer into a single handshake, so
    // every parallel worker dials from a node of its own.
    const extra = await Promise.all(Array.from({ length: parallel - 1 }, () => makeNode(['/ip4/127.0.0.1/udp/0/quic-v1'])))
    const dialers = [node, ...extra]
    const start = performance.now()
    let next = 0
    let refused = 0
    const worker = async (dialer) => {
      while (next < count) {
        next++
        let conn
        try {
          conn = await dialer.dial(ma, { force: true })
        } catch (err) {
          // A listener overwhelmed by parallel handshakes refuses some; they
          // are retried, so the rate counts completed connections only.
          if (++refused > count) throw err
          next--
          continue
        }
        await conn.close()
      }
    }
    await Promise.all(dialers.map(worker))
    const ms = performance.now() - start
    await Promise.all(extra.map((n) => n.stop()))
    return { event: 'handshakes', ms, refused }
  },
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    return { event: 'dialed', peer_id: conn.remotePeer.toString() }
  },
  async ping ({ addr }) {
    const rtt = await node.services.ping.ping(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    return { event: 'ping', rtt_ms: rtt }
  },
  async identify ({ addr }) {
    // A new connection is identified on its own (one identify stream at a
    // time), so the first answer is that one; later calls ask again.
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    const peer = conn.remotePeer.toString()
    if (!identified.has(peer)) {
      const first = new Promise((resolve, reject) => {
        identifyWaiters.set(peer, [...(identifyWaiters.get(peer) ?? []), resolve])
        setTimeout(() => reject(new Error('no identify within 10 s')), 10000).unref()
      })
      return { event: 'identified', ...(await first) }
    }
    const r = await node.services.identify.identify(conn, { signal: AbortSignal.timeout(10000) })
    return { event: 'identified', ...identifyReport(r) }
  },
  async json ({ addr, message }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    const stream = await conn.newStream(JSON_MESSAGE, { signal: AbortSignal.timeout(10000) })
    stream.send(new TextEncoder().encode(JSON.stringify(jsonMessage(message))))
    await stream.close()
    return { event: 'json_response', response: await readJson(stream) }
  },
  async open ({ addr, protocol }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
    const stream = await conn.newStream(protocol, { signal: AbortSignal.timeout(10000) })
    await stream.close()
    return { event: 'opened', protocol: stream.protocol }
  },
  async handle ({ protocol }) {
    await node.handle(protocol, (stream) => { stream.abort(new Error('not served')) })
    return { event: 'handling' }
  }
}

serveCommands(node, commands)
