// js-to-js reference figures over the same QUIC transport, for bench/p2p_quic.cpp.
//   node bench.mjs server            -> prints {"addr": ...} and serves /bench/sink/1 and /bench/echo/1
//   node bench.mjs client ADDR SIZE  -> prints one JSON line of figures
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { multiaddr } from '@multiformats/multiaddr'

const mode = process.argv[2]
const node = await createLibp2p({
  addresses: { listen: mode === 'server' ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
  transports: [quic({ maxIdleTimeout: 60_000, keepAliveInterval: 25_000 })],
  connectionMonitor: { enabled: false }
})

async function readAll (stream) {
  const chunks = []
  for await (const c of stream) chunks.push(Buffer.from(c.subarray ? c.subarray() : c))
  return Buffer.concat(chunks)
}
async function writeAll (stream, data) {
  const step = 64 * 1024
  for (let off = 0; off < data.length; off += step) {
    if (!stream.send(data.subarray(off, off + step))) await stream.onDrain()
  }
}
const opts = { maxInboundStreams: 1024, maxOutboundStreams: 1024 }

if (mode === 'server') {
  await node.handle('/bench/sink/1', async (stream) => {
    let n = 0
    for await (const c of stream) n += c.byteLength
    await stream.close()
  }, opts)
  await node.handle('/bench/echo/1', async (stream) => {
    const req = await readAll(stream)
    await writeAll(stream, req)
    await stream.close()
  }, opts)
  console.log(JSON.stringify({ addr: node.getMultiaddrs()[0].toString() }))
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else {
  const ma = multiaddr(process.argv[3])
  const bulk = Number(process.argv[4])
  const rr = async (size, n) => {
    const body = new Uint8Array(size).fill(0x61)
    const times = []
    for (let i = 0; i < n; i++) {
      const t0 = performance.now()
      const s = await node.dialProtocol(ma, '/bench/echo/1', opts)
      await writeAll(s, body)
      await s.close()
      await readAll(s)
      times.push(performance.now() - t0)
    }
    return times
  }
  const rr1k = await rr(1024, 200)
  const rr1m = await rr(1 << 20, 20)
  const s = await node.dialProtocol(ma, '/bench/sink/1', opts)
  const buf = new Uint8Array(64 * 1024).fill(0x62)
  const t0 = performance.now()
  for (let left = bulk; left > 0; left -= buf.length) {
    if (!s.send(buf)) await s.onDrain()
  }
  await s.close()
  await readAll(s)
  const bulkMs = performance.now() - t0
  await node.hangUp(ma)
  const setup = []
  for (let i = 0; i < 10; i++) {
    const t0 = performance.now()
    const conn = await node.dial(ma)
    setup.push(performance.now() - t0)
    await conn.close()
  }
  console.log(JSON.stringify({ setup, rr1k, rr1m, bulkBytes: bulk, bulkMs }))
  await node.stop()
  process.exit(0)
}
