// One js-libp2p DHT peer for bench/dht_vs_js.sh: QUIC on 127.0.0.1, kad-dht
// in server mode (answering every request, loopback addresses allowed),
// identify and ping. It speaks the same JSON lines as our bench_dht_node, so
// the script drives both alike:
//
//   start      -> {"event":"ready","peer_id":..,"addrs":[..]}
//   {"cmd":"bootstrap","id":N,"addr":A}   dials A, waits for A in the routing
//                                         table, then looks up its own id and
//                                         a random one (as our bootstrap does)
//   {"cmd":"put","id":N,"key":K,"value":V}
//   {"cmd":"get","id":N,"key":K,"value":V} ok only if V was found
//   {"cmd":"table","id":N}
//   answers    -> {"id":N,"ok":..,"ms":..,"hops":..,...}
//
// Hops count as ours do: a peer from our own routing table is one hop away,
// a peer first named in the answer of a peer h hops away is h + 1.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { announceReady, emit } from './driver.mjs'


// The cluster's keys ("/llama-cluster/<cluster>/shard/<n>") form their own
// namespace; any value is taken, and of several the first is kept.
const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { 'llama-cluster': async () => {} },
      selectors: { 'llama-cluster': () => 0 }
    })
  },
  connectionManager: { maxConnections: 10000, inboundConnectionThreshold: 1000000, maxIncomingPendingConnections: 1000 }
})
const dht = node.services.dht

const text = new TextEncoder()
const sameBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i])

// Distance in hops of every peer a query met.
function hopTracker () {
  const depth = new Map()
  return {
    see (event) {
      if (event.name === 'SEND_QUERY') {
        const id = event.to.toString()
        if (!depth.has(id)) depth.set(id, 0)
      } else if (event.name === 'PEER_RESPONSE') {
        const from = depth.get(event.from.toString()) ?? 0
        for (const p of event.closer) {
          const id = p.id.toString()
          if (!depth.has(id)) depth.set(id, from + 1)
        }
      }
    },
    hops (peer) { return (depth.get(peer.toString()) ?? 0) + 1 }
  }
}

async function drain (events) {
  for await (const _ of events) { /* only the query's side effects matter */ }
}

async function bootstrap (addr) {
  const target = multiaddr(addr)
  await node.dial(target)
  const deadline = Date.now() + 60_000
  while (dht.routingTable.size === 0) {
    if (Date.now() > deadline) throw new Error('the peer never entered the routing table')
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
  await drain(dht.getClosestPeers(node.peerId.toMultihash().bytes))
  await drain(dht.getClosestPeers(randomBytes(32)))
  return { table: dht.routingTable.size }
}

async function put (key, value) {
  const track = hopTracker()
  let storedAt = 0
  let hops = 0
  let requests = 0
  let wrong = 0
  for await (const e of dht.put(text.encode(key), text.encode(value))) {
    track.see(e)
    if (e.name === 'SEND_QUERY') requests++
    if (e.name === 'PEER_RESPONSE' && e.messageName === 'PUT_VALUE') {
      storedAt++
      hops = Math.max(hops, track.hops(e.from))
    }
    if (e.name === 'QUERY_ERROR' && /not put correctly/.test(e.error?.message ?? '')) wrong++
  }
  return { ok: storedAt > wrong, stored_at: storedAt - wrong, hops, requests }
}

async function get (key, value, started) {
  const track = hopTracker()
  const want = text.encode(value)
  let found = false
  let hops = 0
  let requests = 0
  let firstMs = null
  for await (const e of dht.get(text.encode(key))) {
    track.see(e)
    if (e.name === 'SEND_QUERY') requests++
    if (e.name === 'PEER_RESPONSE' && e.record != null && firstMs == null) {
      firstMs = performance.now() - started
      hops = track.hops(e.from)
    }
    if (e.name === 'VALUE' && sameBytes(e.value, want)) found = true
  }
  return { ok: found, hops, requests, first_ms: firstMs }
}

async function run (msg) {
  const started = performance.now()
  let result
  if (msg.cmd === 'bootstrap') result = await bootstrap(msg.addr)
  else if (msg.cmd === 'put') result = await put(msg.key, msg.value)
  else if (msg.cmd === 'get') result = await get(msg.key, msg.value, started)
  else if (msg.cmd === 'table') result = { table: dht.routingTable.size }
  else throw new Error('unknown command')
  return { id: msg.id, ok: true, ms: performance.now() - started, ...result }
}

announceReady(node)

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  if (line.trim() === '') return
  let msg
  try {
    msg = JSON.parse(line)
  } catch {
    emit({ error: 'not a JSON object' })
    return
  }
  run(msg).then(emit, (err) => emit({ id: msg.id, ok: false, error: String(err?.message ?? err) }))
})
lines.on('close', () => {
  node.stop().finally(() => process.exit(0))
})
