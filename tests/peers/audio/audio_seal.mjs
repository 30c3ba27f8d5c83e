// An independent sealer and opener of live audio frames and heartbeats on Node's crypto
// (chacha20-poly1305 with associated data), for the interop test. Reads one request a line on
// standard input and answers one line each:
//   seal-frame KEY SALT SEQUENCE POSITION PAYLOAD  -> the whole frame
//   open-frame KEY SALT FRAME                      -> "ok SEQUENCE POSITION PAYLOAD" or "refused"
//   seal-heartbeat KEY SALT SEQUENCE FRAMES DEPTH  -> the 32-byte heartbeat
//   open-heartbeat KEY SALT FRAME                  -> "ok FRAMES DEPTH" or "refused"
// Byte strings are hex; numbers decimal.
import { createCipheriv, createDecipheriv } from 'node:crypto';
import { createInterface } from 'node:readline';

const hex = (s) => Buffer.from(s, 'hex');
const nonce = (salt, sequence) => {
  const n = Buffer.alloc(12);
  salt.copy(n, 0);
  n.writeBigUInt64BE(sequence, 4);
  return n;
};

function seal(key, iv, aad, plain) {
  const c = createCipheriv('chacha20-poly1305', key, iv, { authTagLength: 16 });
  c.setAAD(aad, { plaintextLength: plain.length });
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

function open(key, iv, aad, sealed) {
  if (sealed.length < 16) return null;
  const d = createDecipheriv('chacha20-poly1305', key, iv, { authTagLength: 16 });
  d.setAAD(aad, { plaintextLength: sealed.length - 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  } catch {
    return null;
  }
}

function handle(words) {
  const [op, keyHex, saltHex] = words;
  const key = hex(keyHex);
  const salt = hex(saltHex);
  switch (op) {
    case 'seal-frame': {
      const sequence = BigInt(words[3]);
      const payload = hex(words[5] ?? '');
      const head = Buffer.alloc(20);
      head[0] = 1;
      head[1] = 0;
      head.writeBigUInt64BE(sequence, 2);
      head.writeBigUInt64BE(BigInt(words[4]), 10);
      head.writeUInt16BE(payload.length + 16, 18);
      return Buffer.concat([head, seal(key, nonce(salt, sequence), head, payload)]).toString('hex');
    }
    case 'open-frame': {
      const frame = hex(words[3]);
      if (frame.length < 20 || frame[0] !== 1 || frame[1] !== 0) return 'refused';
      const head = frame.subarray(0, 20);
      const sequence = head.readBigUInt64BE(2);
      if (head.readUInt16BE(18) !== frame.length - 20) return 'refused';
      const plain = open(key, nonce(salt, sequence), head, frame.subarray(20));
      if (plain === null) return 'refused';
      return `ok ${sequence} ${head.readBigUInt64BE(10)} ${plain.toString('hex')}`;
    }
    case 'seal-heartbeat': {
      const sequence = BigInt(words[3]);
      const aad = Buffer.alloc(10);
      aad[0] = 1;
      aad[1] = 1;
      aad.writeBigUInt64BE(sequence, 2);
      const report = Buffer.alloc(6);
      report.writeUInt32BE(Number(words[4]), 0);
      report.writeUInt16BE(Number(words[5]), 4);
      return Buffer.concat([aad, seal(key, nonce(salt, sequence), aad, report)]).toString('hex');
    }
    case 'open-heartbeat': {
      const frame = hex(words[3]);
      if (frame.length !== 32 || frame[0] !== 1 || frame[1] !== 1) return 'refused';
      const sequence = frame.readBigUInt64BE(2);
      const plain = open(key, nonce(salt, sequence), frame.subarray(0, 10), frame.subarray(10));
      if (plain === null) return 'refused';
      return `ok ${plain.readUInt32BE(0)} ${plain.readUInt16BE(4)}`;
    }
    default:
      return 'unknown';
  }
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() === '') continue;
  process.stdout.write(handle(line.trim().split(/\s+/)) + '\n');
}
