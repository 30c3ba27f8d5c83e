// The account service stand-in: a js-libp2p relay over QUIC that also answers
// "/korvane/account/1" and "/korvane/sign-in/1" with cborg (reading each request to the end of
// its stream, answering, closing), and sends notices and envelope bodies on command. Driven by
// JSON lines on stdin like peer.mjs; answers and events go to stdout as JSON lines.
// Options come as one JSON argument:
//   { status: the AccountStatus entries it answers with (JSON, in writing order),
//     devices: the DeviceEntry list of "list_devices",
//     remove_errors: { peer: error code } answered to "remove_device" for those peers,
//     silent: account ops that are read but never answered,
//     handlers: further handlers as in peer.mjs (for example an envelope answer) }
// Every request it reads must decode under cborg's strict options; one that does not is
// reset. Events: { event: 'account' | 'sign-in', request } per request read.
// Commands: { id, cmd: 'request' | 'stop', ... } with 'request' as in peer.mjs.
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { decode, encode } from 'cborg'
import { b64, fromB64, installHandlers, options, out, readAll, reportConnections, reportReady, serveCommands, stop, target, writeAll } from '../p2p/node.mjs'

const opts = options()
const strict = { strict: true, rejectDuplicateMapKeys: true, strictUtf8: true, allowIndefinite: false, allowUndefined: false }
// Entries stay in the order they were built: the bodies' field order is part of their form.
const write = (value) => encode(value, { mapSorter: null })

const status = opts.status ?? { linked: true, email: 'user@example.com', role: 'user', devices: 1 }
const devices = opts.devices ?? []
const removeErrors = opts.remove_errors ?? {}
const silent = new Set(opts.silent ?? [])

function answerAccount (req) {
  switch (req.op) {
    case 'status': return { result: 'status', ...status }
    case 'list_devices': return { result: 'devices', devices }
    case 'remove_device':
      if (removeErrors[req.peer]) return { result: 'error', error: removeErrors[req.peer] }
      return devices.some((d) => d.peer === req.peer) ? { result: 'done' } : { result: 'error', error: 'not_found' }
    case 'report_version':
    case 'sign_out': return { result: 'done' }
    default: return { result: 'error', error: 'forbidden' }
  }
}

function answerSignIn (req) {
  const proof = req.proof ?? {}
  if (proof.proof === 'google_id_token' && proof.id_token === 'bad') return { result: 'error', error: 'invalid_proof' }
  if (proof.proof === 'google_code' && proof.code === 'old') return { result: 'error', error: 'martian' }
  return { result: 'status', ...status }
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic({ maxIdleTimeout: 60_000, keepAliveInterval: 25_000 })],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    relay: circuitRelayServer({ reservations: { maxReservations: 64, applyDefaultLimit: false } })
  },
  connectionManager: { maxConnections: 1000 },
  connectionMonitor: { enabled: false }
})

const serve = (proto, event, limit, answer) => node.handle(proto, async (stream) => {
  try {
    const req = decode(await readAll(stream, limit), strict)
    out({ event, request: req })
    if (event === 'account' && silent.has(req.op)) return
    await writeAll(stream, write(answer(req)))
    await stream.close()
  } catch (e) {
    out({ event: 'handler-error', proto, error: String(e?.message ?? e) })
    stream.abort(e)
  }
}, { maxInboundStreams: 100, maxOutboundStreams: 100 })

await serve('/korvane/account/1', 'account', 4096, answerAccount)
await serve('/korvane/sign-in/1', 'sign-in', 8192, answerSignIn)
await installHandlers(node, opts.handlers)
reportConnections(node)
reportReady(node)

serveCommands(node, async (cmd) => {
  switch (cmd.cmd) {
    case 'request': {
      const stream = await node.dialProtocol(target(cmd), cmd.protocols, { signal: AbortSignal.timeout(cmd.timeoutMs ?? 10_000) })
      const data = cmd.size ? new Uint8Array(cmd.size).fill(0x61) : fromB64(cmd.data)
      await writeAll(stream, data)
      await stream.close()
      const resp = await readAll(stream, cmd.limit ?? (64 << 20))
      return { protocol: stream.protocol, size: resp.length, data: b64(resp) }
    }
    case 'stop': return stop(node)
    default: throw new Error(`unknown command ${cmd.cmd}`)
  }
})
