// A js-libp2p node for the circuit relay tests, driven by JSON lines on stdin like peer.mjs; answers
// and events go to stdout as JSON lines. Options come as one JSON argument:
//   { role: 'relay' | 'node',
//     relay (role relay): { ttlMs, durationMs, dataBytes, applyLimit } reservation settings,
//     listen (role node): circuit addresses to reserve on ("<relay>/p2p/R/p2p-circuit"),
//     relayListen (role relay): its QUIC listen addresses (default 127.0.0.1, any port),
//     dcutr (role node): run @libp2p/dcutr (hole punching over relayed connections),
//     announce (role node): addresses announced besides the ones the node finds itself,
//     handlers: [{ proto, kind: 'echo' | 'respond' | 'sink', body: base64 }] }
// Commands: { id, cmd: 'dial' | 'request' | 'connections' | 'reservations' | 'stop', ... }
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import readline from 'node:readline'

const opts = JSON.parse(process.argv[2] ?? '{}')
process.stdout.on('error', () => {})
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const b64 = (u8) => Buffer.from(u8).toString('base64')
const fromB64 = (s) => new Uint8Array(Buffer.from(s ?? '', 'base64'))
const isRelay = opts.role === 'relay'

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

const services = { identify: identify({ protocolPrefix: 'ipfs', runOnLimitedConnection: true }) }
if (isRelay) {
  const r = opts.relay ?? {}
  services.relay = circuitRelayServer({
    reservations: {
      maxReservations: 64,
      reservationTtl: r.ttlMs ?? 2 * 60 * 60 * 1000,
      applyDefaultLimit: r.applyLimit ?? false,
      defaultDurationLimit: r.durationMs,
      defaultDataLimit: r.dataBytes != null ? BigInt(r.dataBytes) : undefined
    }
  })
}

if (!isRelay && opts.dcutr) services.dcutr = dcutr()

const config = {
  addresses: {
    listen: isRelay ? (opts.relayListen ?? ['/ip4/127.0.0.1/udp/0/quic-v1']) : (opts.listen ?? []),
    appendAnnounce: opts.announce ?? []
  },
  transports: isRelay ? [quic()] : [quic(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services,
  connectionManager: { maxConnections: 1000 },
  connectionMonitor: { enabled: false }
}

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
        const req = await readAll(stream)
        out({ event: 'request', proto: h.proto, size: req.length, data: req.length <= 4096 ? b64(req) : undefined })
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
  }, { maxInboundStreams: 1024, maxOutboundStreams: 1024, runOnLimitedConnection: true })
}

node.addEventListener('connection:open', (e) => out({ event: 'connection-open', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString() }))
node.addEventListener('connection:close', (e) => out({ event: 'connection-close', peer: e.detail.remotePeer.toString(), addr: e.detail.remoteAddr.toString() }))
if (isRelay) {
  node.services.relay.addEventListener('relay:reservation', (e) => out({ event: 'reservation', peer: e.detail.peer?.toString?.() }))
}

// A node reserving on a relay reports once its circuit address appears.
let reported = false
const checkReserved = () => {
  if (reported || isRelay) return
  const addrs = node.getMultiaddrs().map(String).filter((a) => a.includes('/p2p-circuit'))
  if (addrs.length > 0) {
    reported = true
    out({ event: 'reserved', addrs })
  }
}
node.addEventListener('self:peer:update', checkReserved)
setInterval(checkReserved, 100).unref()

out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const target = (cmd) => cmd.addr ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer)

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(target(cmd), { signal: AbortSignal.timeout(cmd.timeoutMs ?? 10_000) })
      return { peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString(), limited: conn.limits != null }
    }
    case 'request': {
      const stream = await node.dialProtocol(target(cmd), cmd.protocols, { signal: AbortSignal.timeout(cmd.timeoutMs ?? 10_000), runOnLimitedConnection: true })
      const data = cmd.size ? new Uint8Array(cmd.size).fill(0x61) : fromB64(cmd.data)
      await writeAll(stream, data)
      await stream.close()
      const resp = await readAll(stream)
      return { protocol: stream.protocol, size: resp.length, data: resp.length <= 4096 ? b64(resp) : undefined }
    }
    case 'connections':
      return { connections: node.getConnections().map((c) => ({ peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), status: c.status })) }
    case 'reservations':
      return { peers: isRelay ? [...node.services.relay.reservations.keys()].map(String) : [] }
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
