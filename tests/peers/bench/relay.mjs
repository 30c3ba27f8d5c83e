// A js-libp2p circuit relay v2 server on QUIC for bench/p2p_relay.cpp, without circuit limits
// (the default of about 2 minutes and 128 KiB would cut the bulk transfer). Prints one JSON line
// {"addr": "/ip4/127.0.0.1/udp/PORT/quic-v1/p2p/ID"} once listening; stops when stdin closes.
import '../p2p/polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic({ maxIdleTimeout: 60_000, keepAliveInterval: 25_000 })],
  connectionMonitor: { enabled: false },
  services: {
    identify: identify(),
    relay: circuitRelayServer({
      reservations: { applyDefaultLimit: false, maxReservations: 64 },
      maxInboundHopStreams: 256,
      maxOutboundStopStreams: 256
    })
  }
})

console.log(JSON.stringify({ addr: node.getMultiaddrs()[0].toString() }))
process.stdin.resume()
process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
