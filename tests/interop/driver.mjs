// What the js test peers share: events go out as one JSON object per line on
// stdout; commands come in the same way on stdin.
import { createInterface } from 'node:readline'

export const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
// The test that drives a peer may stop reading before the peer stops.
process.stdout.on('error', () => process.exit(0))

export const announceReady = (node) =>
  emit({ event: 'ready', peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

// Announces the node, then runs each command line {"cmd":name,...} through
// commands[name] and emits its result, or an error event naming the command.
// "quit", or the end of stdin, stops the node and the process.
export function serveCommands (node, commands) {
  const stop = async () => {
    await node.stop()
    process.exit(0)
  }
  const table = { ...commands, quit: stop }
  announceReady(node)
  const rl = createInterface({ input: process.stdin })
  rl.on('line', async (line) => {
    let msg
    try {
      msg = JSON.parse(line)
    } catch {
      emit({ event: 'error', error: 'unparsable command' })
      return
    }
    const handler = table[msg.cmd]
    if (!handler) {
      emit({ event: 'error', cmd: msg.cmd, error: 'unknown command' })
      return
    }
    try {
      emit(await handler(msg))
    } catch (err) {
      emit({ event: 'error', cmd: msg.cmd, error: String(err?.message ?? err) })
    }
  })
  rl.on('close', stop)
}
