// A js-libp2p peer with a Kademlia DHT in server mode and the circuit relay
// v2 client, driven by the Kademlia and relay interop tests.
//
// Usage: node kad_peer.mjs [--listen <multiaddr>]...
//   A listen address ending in /p2p-circuit asks that relay for a reservation.
// Prints one JSON object per line on stdout: first
//   {"event":"ready","peer_id":...,"addrs":[...]}
// then "routing_add" / "routing_remove" {"peer_id"} as the DHT's routing table
// changes, and the replies to the commands read from stdin, one JSON object per
// line. Keys and values are UTF-8 text; a key "peer:<id>" stands for the
// peer id's multihash.
//   {"cmd":"dial","addr":...}         -> {"event":"dialed","peer_id":...}
//   {"cmd":"routing_table"}           -> {"event":"routing_table","peers":[...]}
//   {"cmd":"put","key":...,"value":...}
//       -> {"event":"put","stored_at":[ids that answered with the record],"errors":[...]}
//   {"cmd":"get","key":...}           -> {"event":"get","value":...,"from":[ids that returned it]}
//   {"cmd":"closest","key":...}       -> {"event":"closest","peers":[...],"errors":[...]}
//   {"cmd":"request","addr":...,"type":"GET_VALUE"|"PUT_VALUE"|"FIND_NODE","key":...,"value":...}
//       one Kademlia request on a fresh stream, bypassing the DHT's own record
//       checks -> {"event":"response","type":...,"key":...,"key_hex":...,"record":{"key","value"}|null,
//                  "closer":[{"peer_id","addrs"}]}
//   {"cmd":"circuit_addrs"}           -> {"event":"circuit_addrs","addrs":[...]} once a
//                                        relay reservation gave us a /p2p-circuit address
//   {"cmd":"ping","addr":...}         -> {"event":"ping","rtt_ms":...,"limited":bool}
//   {"cmd":"quit"}
// A failed command answers {"event":"error","cmd":...,"error":...}.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromMultihash, peerIdFromString } from '@libp2p/peer-id'
import * as Digest from 'multiformats/hashes/digest'
import { emit, serveCommands } from './driver.mjs'
// The DHT's wire messages; the package does not export them by name.
import { Message, Record } from './node_modules/@libp2p/kad-dht/dist/src/message/dht.js'

const KAD = '/ipfs/kad/1.0.0'
const PING = '/ipfs/ping/1.0.0'
const TIMEOUT_MS = 60000

const listen = []
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--listen') listen.push(process.argv[++i])
}
if (listen.length === 0) listen.push('/ip4/127.0.0.1/udp/0/quic-v1')

const enc = new TextEncoder()
const dec = new TextDecoder()

// The cluster's records: shard announcements under "/llama-cluster/..." are
// accepted as they come; between several, the first one wins.
const acceptAny = async () => {}
const firstRecord = () => 0

const node = await createLibp2p({
  addresses: { listen },
  transports: [quic(), circuitRelayTransport()],
  // Relayed connections are upgraded with these; QUIC brings its own.
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // Loopback addresses are all the tests have.
  connectionGater: { denyDialMultiaddr: () => false },
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: KAD,
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { 'llama-cluster': acceptAny },
      selectors: { 'llama-cluster': firstRecord },
      allowQueryWithZeroPeers: true,
      // A new contact enters the routing table once it answered a ping; the
      // tests run on a loaded machine, where the default bounds are short.
      onPeerConnectTimeout: TIMEOUT_MS,
      pingNewContactTimeout: { minTimeout: TIMEOUT_MS / 2 },
      pingOldContactTimeout: { minTimeout: TIMEOUT_MS / 2 }
    })
  }
})

const dht = node.services.dht
dht.routingTable.addEventListener('peer:add', (e) => emit({ event: 'routing_add', peer_id: e.detail.toString() }))
dht.routingTable.addEventListener('peer:remove', (e) => emit({ event: 'routing_remove', peer_id: e.detail.toString() }))

const signal = () => AbortSignal.timeout(TIMEOUT_MS)

function routingPeers () {
  return [...dht.routingTable.kb.toIterable()].map((c) => c.peerId.toString())
}

// Varint length prefix, as every Kademlia message carries.
function withLength (bytes) {
  const prefix = []
  let n = bytes.length
  while (n >= 0x80) {
    prefix.push((n & 0x7f) | 0x80)
    n >>>= 7
  }
  prefix.push(n)
  const out = new Uint8Array(prefix.length + bytes.length)
  out.set(prefix)
  out.set(bytes, prefix.length)
  return out
}

// Reads one length-prefixed message from `stream`.
async function readMessage (stream) {
  let buf = new Uint8Array(0)
  for await (const chunk of stream) {
    const piece = chunk.subarray()
    const joined = new Uint8Array(buf.length + piece.length)
    joined.set(buf)
    joined.set(piece, buf.length)
    buf = joined
    let len = 0
    let shift = 0
    for (let i = 0; i < buf.length && i < 5; i++) {
      len += (buf[i] & 0x7f) * 2 ** shift
      shift += 7
      if ((buf[i] & 0x80) === 0) {
        if (buf.length >= i + 1 + len) return buf.subarray(i + 1, i + 1 + len)
        break
      }
    }
  }
  throw new Error('stream ended before a whole message')
}

// A key written "peer:<id>" stands for that peer id's multihash, as FIND_NODE
// asks for peers; other keys are their UTF-8 bytes.
function keyBytes (key) {
  if (key.startsWith('peer:')) return peerIdFromString(key.slice(5)).toMultihash().bytes
  return enc.encode(key)
}

function peerInfoJson (p) {
  return {
    peer_id: peerIdFromMultihash(Digest.decode(p.id)).toString(),
    addrs: p.multiaddrs.map((a) => multiaddr(a).toString())
  }
}

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: signal() })
    return { event: 'dialed', peer_id: conn.remotePeer.toString() }
  },
  async routing_table () {
    return { event: 'routing_table', peers: routingPeers() }
  },
  async put ({ key, value }) {
    const stored = new Set()
    const errors = []
    for await (const e of dht.put(enc.encode(key), enc.encode(value), { signal: signal() })) {
      if (e.name === 'PEER_RESPONSE' && e.messageName === 'PUT_VALUE' && e.record != null &&
          dec.decode(e.record.value) === value) stored.add(e.from.toString())
      if (e.name === 'QUERY_ERROR') errors.push(String(e.error?.message ?? e.error))
    }
    return { event: 'put', stored_at: [...stored], errors }
  },
  async get ({ key }) {
    const from = new Set()
    let value = null
    for await (const e of dht.get(enc.encode(key), { signal: signal() })) {
      if (e.name === 'PEER_RESPONSE' && e.record != null) from.add(e.from.toString())
      if (e.name === 'VALUE') value = dec.decode(e.value)
    }
    if (value === null) throw new Error('not found')
    return { event: 'get', value, from: [...from] }
  },
  async closest ({ key }) {
    const peers = new Set()
    const errors = []
    for await (const e of dht.getClosestPeers(keyBytes(key), { signal: signal() })) {
      if (e.name === 'FINAL_PEER') peers.add(e.peer.id.toString())
      if (e.name === 'QUERY_ERROR') errors.push(`${e.from}: ${e.error?.message ?? e.error}`)
    }
    return { event: 'closest', peers: [...peers], errors }
  },
  async request ({ addr, type, key, value }) {
    const msg = { type, key: keyBytes(key), closer: [], providers: [] }
    if (value != null) msg.record = Record.encode({ key: enc.encode(key), value: enc.encode(value), timeReceived: new Date().toISOString() })
    const stream = await node.dialProtocol(multiaddr(addr), KAD, { signal: signal() })
    stream.send(withLength(Message.encode(msg)))
    const reply = Message.decode(await readMessage(stream))
    await stream.close()
    let record = null
    if (reply.record != null) {
      const r = Record.decode(reply.record)
      record = { key: dec.decode(r.key), value: dec.decode(r.value) }
    }
    return {
      event: 'response',
      type: reply.type,
      key: reply.key == null ? null : dec.decode(reply.key),
      key_hex: reply.key == null ? null : Buffer.from(reply.key).toString('hex'),
      record,
      closer: reply.closer.map(peerInfoJson)
    }
  },
  async circuit_addrs () {
    const circuit = () => node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
    const deadline = signal()
    while (circuit().length === 0) {
      await new Promise((resolve, reject) => {
        const done = () => {
          node.removeEventListener('self:peer:update', done)
          deadline.removeEventListener('abort', fail)
          resolve()
        }
        const fail = () => {
          node.removeEventListener('self:peer:update', done)
          reject(new Error('no relay reservation'))
        }
        node.addEventListener('self:peer:update', done)
        deadline.addEventListener('abort', fail)
      })
    }
    return { event: 'circuit_addrs', addrs: circuit() }
  },
  // One ping on the connection the dial gave: the ping service would look
  // for an unlimited connection and dial the relay a second time.
  async ping ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: signal() })
    // The DHT may be pinging the new contact on the same connection.
    const stream = await conn.newStream(PING, { runOnLimitedConnection: true, maxOutboundStreams: 8, signal: signal() })
    const payload = crypto.getRandomValues(new Uint8Array(32))
    const start = performance.now()
    stream.send(payload)
    let echo = new Uint8Array(0)
    for await (const chunk of stream) {
      const piece = chunk.subarray()
      const joined = new Uint8Array(echo.length + piece.length)
      joined.set(echo)
      joined.set(piece, echo.length)
      echo = joined
      if (echo.length >= payload.length) break
    }
    const rtt = performance.now() - start
    await stream.close()
    if (echo.length < payload.length || !payload.every((b, i) => b === echo[i])) throw new Error('ping echo differs')
    return { event: 'ping', rtt_ms: rtt, limited: conn.limits != null }
  }
}

serveCommands(node, commands)
