// A js-libp2p node over QUIC driven by JSON lines on stdin; answers and events go to stdout as
// JSON lines. Options come as one JSON argument:
//   { listen: bool, identify: bool, seed: hex (32-byte Ed25519 seed, optional),
//     handlers: [{ proto, kind: 'echo' | 'respond' | 'sink', body: base64, sleepMs }] }
// Commands: { id, cmd: 'dial' | 'request' | 'stream' | 'peerinfo' | 'hangup' | 'connections' | 'stop', ... }
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import readline from 'node:readline'

const opts = JSON.parse(process.argv[2] ?? '{}')
process.stdout.on('error', () => {})
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const b64 = (u8) => Buffer.from(u8).toString('base64')
const fromB64 = (s) => new Uint8Array(Buffer.from(s ?? '', 'base64'))
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function readAll (stream, limit = 64 << 20) {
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

async function writeAll (stream, data) {
  const step = 64 * 1024
  for (let off = 0; off < data.length; off += step) {
    if (!stream.send(data.subarray(off, off + step))) await stream.onDrain()
  }
}

const services = {}
if (opts.identify) services.identify = identify({ protocolPrefix: 'ipfs' })

const config = {
  addresses: { listen: opts.listen ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
  transports: [quic({ maxIdleTimeout: 60_000, keepAliveInterval: 25_000 })],
  services,
  connectionManager: { maxConnections: 1000 },
  connectionMonitor: { enabled: opts.monitor ?? false }
}
if (opts.seed) config.privateKey = await generateKeyPairFromSeed('Ed25519', Buffer.from(opts.seed, 'hex'))

const node = await createLibp2p(config)

for (const h of opts.handlers ?? []) {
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
  }, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })
}

node.addEventListener('connection:open', (e) => out({ event: 'connection-open', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString() }))
node.addEventListener('connection:close', (e) => out({ event: 'connection-close', peer: e.detail.remotePeer.toString() }))
node.addEventListener('peer:identify', (e) => {
  const d = e.detail
  out({
    event: 'identify',
    peer: d.peerId.toString(),
    protocolVersion: d.protocolVersion,
    agentVersion: d.agentVersion,
    listenAddrs: d.listenAddrs.map(String),
    observedAddr: d.observedAddr ? String(d.observedAddr) : null,
    protocols: d.protocols
  })
})

out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const target = (cmd) => cmd.addr ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer)

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const t0 = performance.now()
      const conn = await node.dial(target(cmd), { signal: AbortSignal.timeout(cmd.timeoutMs ?? 10_000), force: cmd.force ?? false })
      return { peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString(), ms: performance.now() - t0 }
    }
    case 'request': {
      const t0 = performance.now()
      const stream = await node.dialProtocol(target(cmd), cmd.protocols, { signal: AbortSignal.timeout(cmd.timeoutMs ?? 10_000) })
      const data = cmd.size ? new Uint8Array(cmd.size).fill(0x61) : fromB64(cmd.data)
      await writeAll(stream, data)
      await stream.close()
      const resp = await readAll(stream, cmd.limit ?? (64 << 20))
      return { protocol: stream.protocol, size: resp.length, data: resp.length <= 4096 ? b64(resp) : undefined, ms: performance.now() - t0 }
    }
    case 'bulk': {
      // Sends size bytes on one stream to a sink and waits for its close.
      const stream = await node.dialProtocol(target(cmd), cmd.protocols)
      const t0 = performance.now()
      const buf = new Uint8Array(64 * 1024).fill(0x62)
      let left = cmd.size
      while (left > 0) {
        const part = left >= buf.length ? buf : buf.subarray(0, left)
        if (!stream.send(part)) await stream.onDrain()
        left -= part.length
      }
      await stream.close()
      await readAll(stream)
      return { ms: performance.now() - t0 }
    }
    case 'parallel': {
      // count requests at once on one connection; reports each failure as it happens and a
      // summary once all have finished.
      let ok = 0
      let failed = 0
      const one = async () => {
        try {
          const stream = await node.dialProtocol(target(cmd), cmd.protocols, { signal: AbortSignal.timeout(cmd.timeoutMs ?? 20_000), maxOutboundStreams: 1024 })
          await writeAll(stream, new Uint8Array(cmd.size).fill(0x61))
          await stream.close()
          await readAll(stream)
          ok++
        } catch (e) {
          failed++
          out({ event: 'parallel-failed', error: String(e?.message ?? e) })
        }
      }
      Promise.all(Array.from({ length: cmd.count }, one)).then(() => out({ event: 'parallel-done', ok, failed }))
      return {}
    }
    case 'peerinfo': {
      const p = await node.peerStore.get(peerIdFromString(cmd.peer))
      return { protocols: p.protocols, addresses: p.addresses.map((a) => String(a.multiaddr)) }
    }
    case 'connections':
      return { connections: node.getConnections().map((c) => ({ peer: c.remotePeer.toString(), status: c.status })) }
    case 'hangup':
      await node.hangUp(peerIdFromString(cmd.peer))
      return {}
    case 'stop':
      await node.stop()
      setTimeout(() => process.exit(0), 50)
      return {}
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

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
