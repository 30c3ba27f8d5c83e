// What the js-libp2p nodes that the tests drive (peer.mjs, relay.mjs) have in common: JSON lines
// out, stream helpers, the handler kinds, the connection events and the command loop on stdin.
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import readline from 'node:readline'

process.stdout.on('error', () => {})
export const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
export const b64 = (u8) => Buffer.from(u8).toString('base64')
export const fromB64 = (s) => new Uint8Array(Buffer.from(s ?? '', 'base64'))
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// The one JSON argument the node was started with.
export const options = () => JSON.parse(process.argv[2] ?? '{}')

export async function readAll (stream, limit = 64 << 20) {
  const chunks = []
  let n = 0
  for await (const c of stream) {
    const u8 = c.subarray ? c.subarray() : c
    n += u8.length
    if (n > limit) throw new Error('limit exceeded')
    chunks.push(Buffer.from(u8))
  }
  return Buffer.concat(chunks)
}

export async function writeAll (stream, data) {
  const step = 64 * 1024
  for (let off = 0; off < data.length; off += step) {
    if (!stream.send(data.subarray(off, off + step))) await stream.onDrain()
  }
}

// handlers: [{ proto, kind: 'echo' | 'respond' | 'sink', body: base64 | 'echo', limit, sleepMs }];
// handleOptions go to node.handle besides the stream limits.
export async function installHandlers (node, handlers, handleOptions = {}) {
  for (const h of handlers ?? []) {
    await node.handle(h.proto, async (stream) => {
      try {
        if (h.kind === 'echo') {
          for await (const c of stream) {
            const u8 = c.subarray ? c.subarray() : c
            if (!stream.send(u8)) await stream.onDrain()
          }
          await stream.close()
        } else if (h.kind === 'respond') {
          const req = await readAll(stream, h.limit ?? (64 << 20))
          out({ event: 'request', proto: h.proto, size: req.length, data: req.length <= 4096 ? b64(req) : undefined })
          if (h.sleepMs) await sleep(h.sleepMs)
          await writeAll(stream, h.body === 'echo' ? req : fromB64(h.body))
          await stream.close()
        } else if (h.kind === 'sink') {
          const req = await readAll(stream)
          out({ event: 'sunk', proto: h.proto, size: req.length })
          await stream.close()
        }
      } catch (e) {
        out({ event: 'handler-error', proto: h.proto, error: String(e?.message ?? e) })
        stream.abort(e)
      }
    }, { maxInboundStreams: 1024, maxOutboundStreams: 1024, ...handleOptions })
  }
}

// connection-open and connection-close events; closeAddr: the close event names the address too.
export function reportConnections (node, { closeAddr = false } = {}) {
  node.addEventListener('connection:open', (e) => out({ event: 'connection-open', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString() }))
  node.addEventListener('connection:close', (e) => out({
    event: 'connection-close',
    peer: e.detail.remotePeer.toString(),
    ...(closeAddr ? { addr: e.detail.remoteAddr.toString() } : {})
  }))
}

export const reportReady = (node) => out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

// The peer a command names: its address when it has one, else its peer id.
export const target = (cmd) => cmd.addr ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer)

export async function stop (node) {
  await node.stop()
  setTimeout(() => process.exit(0), 50)
  return {}
}

// Reads commands { id, cmd, ... } from stdin, one JSON line each, and answers each with
// { id, ok: true, ...result } or { id, ok: false, error, name }. Stops the node once stdin closes.
export function serveCommands (node, run) {
  const rl = readline.createInterface({ input: process.stdin })
  rl.on('line', (line) => {
    let cmd
    try { cmd = JSON.parse(line) } catch { return }
    run(cmd).then(
      (r) => out({ id: cmd.id, ok: true, ...r }),
      (e) => out({ id: cmd.id, ok: false, error: String(e?.message ?? e), name: e?.name })
    )
  })
  rl.on('close', async () => { await node.stop(); process.exit(0) })
}
