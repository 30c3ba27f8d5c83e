// A js-libp2p node with mDNS discovery, for the mDNS interoperability test. It listens on QUIC,
// queries every second and prints JSON lines on stdout:
//   { event: 'ready', peer, addrs }            once listening
//   { event: 'discovered', peer, addrs }       for every peer mDNS reports
// It stops when stdin closes.
import '../p2p/polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { mdns } from '@libp2p/mdns'

process.stdout.on('error', () => {})
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/udp/0/quic-v1'] },
  transports: [quic()],
  peerDiscovery: [mdns({ interval: 1000 })],
  connectionManager: { maxConnections: 10 }
})

node.addEventListener('peer:discovery', (evt) => {
  out({ event: 'discovered', peer: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map((m) => m.toString()) })
})

await node.start()
out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((m) => m.toString()) })

process.stdin.on('data', () => {})
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
