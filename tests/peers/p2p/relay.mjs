// A js-libp2p node for the circuit relay tests, driven by JSON lines on stdin like peer.mjs; answers
// and events go to stdout as JSON lines. Options come as one JSON argument:
//   { role: 'relay' | 'node',
//     relay (role relay): { ttlMs, durationMs, dataBytes, applyLimit } reservation settings,
//     listen (role node): circuit addresses to reserve on ("<relay>/p2p/R/p2p-circuit"),
//     relayListen (role relay): its QUIC listen addresses (default 127.0.0.1, any port),
//     dcutr (role node): run @libp2p/dcutr (hole punching over relayed connections),
//     announce (role node): addresses announced besides the ones the node finds itself,
//     handlers: [{ proto, kind: 'echo' | 'respond' | 'sink', body: base64 }] }
// Commands: { id, cmd: 'dial' | 'request' | 'connections' | 'reservations' | 'stop', ... }; the
// connections answer lists each connection's open streams by protocol (a relay's circuits).
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { b64, fromB64, installHandlers, options, out, readAll, reportConnections, reportReady, serveCommands, stop, target, writeAll } from './node.mjs'

const opts = options()
const isRelay = opts.role === 'relay'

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

await installHandlers(node, opts.handlers, { runOnLimitedConnection: true })
reportConnections(node, { closeAddr: true })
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

reportReady(node)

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
      return { connections: node.getConnections().map((c) => ({ peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), status: c.status, streams: c.streams.map((s) => s.protocol ?? '') })) }
    case 'reservations':
      return { peers: isRelay ? [...node.services.relay.reservations.keys()].map(String) : [] }
    case 'stop':
      return stop(node)
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

serveCommands(node, run)
