// An independent deriver, sealer and opener of coding terminal stream records on Node's crypto
// (hkdfSync for the direction keys, chacha20-poly1305 with associated data for the records), for
// the interop test. Reads one request a line on standard input and answers one line each:
//   derive STREAM_KEY DIRECTION              -> the direction's 32-byte key
//   seal STREAM_KEY DIRECTION SEQUENCE FRAME -> the whole record
//   open STREAM_KEY DIRECTION SEQUENCE RECORD -> "ok FRAME" or "refused" (SEQUENCE: the one expected)
// Byte strings are hex; DIRECTION is 0 (towards the hosting side) or 1 (towards the viewer).
import { createCipheriv, createDecipheriv, hkdfSync } from 'node:crypto';
import { createInterface } from 'node:readline';

const hex = (s) => Buffer.from(s ?? '', 'hex');
const labels = [Buffer.from('korvane/term/v1/to-laptop'), Buffer.from('korvane/term/v1/to-phone')];

const derive = (streamKey, direction) =>
  Buffer.from(hkdfSync('sha256', streamKey, Buffer.alloc(0), labels[direction], 32));

const nonce = (sequence) => {
  const n = Buffer.alloc(12);
  n.writeBigUInt64BE(sequence, 4);
  return n;
};

function seal(key, direction, sequence, frame) {
  const c = createCipheriv('chacha20-poly1305', key, nonce(sequence), { authTagLength: 16 });
  c.setAAD(labels[direction], { plaintextLength: frame.length });
  const body = Buffer.concat([c.update(frame), c.final(), c.getAuthTag()]);
  const head = Buffer.alloc(12);
  head.writeUInt32BE(8 + body.length, 0);
  head.writeBigUInt64BE(sequence, 4);
  return Buffer.concat([head, body]);
}

function open(key, direction, expected, record) {
  if (record.length < 28) return null;
  const length = record.readUInt32BE(0);
  if (length < 24 || length > 262173 || length !== record.length - 4) return null;
  const sequence = record.readBigUInt64BE(4);
  if (sequence !== expected) return null;
  const sealed = record.subarray(12);
  const d = createDecipheriv('chacha20-poly1305', key, nonce(sequence), { authTagLength: 16 });
  d.setAAD(labels[direction], { plaintextLength: sealed.length - 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  } catch {
    return null;
  }
}

function handle(words) {
  const [op, streamKeyHex, directionText] = words;
  const direction = Number(directionText);
  if (direction !== 0 && direction !== 1) return 'unknown';
  const key = derive(hex(streamKeyHex), direction);
  switch (op) {
    case 'derive':
      return key.toString('hex');
    case 'seal':
      return seal(key, direction, BigInt(words[3]), hex(words[4])).toString('hex');
    case 'open': {
      const frame = open(key, direction, BigInt(words[3]), hex(words[4]));
      return frame === null ? 'refused' : `ok ${frame.toString('hex')}`;
    }
    default:
      return 'unknown';
  }
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === '') continue;
  process.stdout.write(handle(line.trim().split(/\s+/)) + '\n');
}
