// A js-libp2p node over QUIC driven by JSON lines on stdin; answers and events go to stdout as
// JSON lines. Options come as one JSON argument:
//   { listen: bool, identify: bool, seed: hex (32-byte Ed25519 seed, optional),
//     handlers: [{ proto, kind: 'echo' | 'respond' | 'sink', body: base64, sleepMs }] }
// Commands: { id, cmd: 'dial' | 'request' | 'stream' | 'peerinfo' | 'hangup' | 'connections' | 'stop', ... }
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { b64, fromB64, installHandlers, options, out, readAll, reportConnections, reportReady, serveCommands, stop, target, writeAll } from './node.mjs'

const opts = options()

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

await installHandlers(node, opts.handlers)
reportConnections(node)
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

reportReady(node)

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
      return stop(node)
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

serveCommands(node, run)
