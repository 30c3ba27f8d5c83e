// Valid and broken device identifier texts made with @scure/base's Bech32m, for the C++ side.
//   node device_id_forms.mjs <count>
// Prints lines "<verdict> <34-byte hex or -> <text>": verdict "ok" for texts that must parse to
// the bytes (lower and upper case), "bad" for texts that must be refused: a changed character
// (checksum), mixed case, another prefix, a payload of 33 or 35 bytes, a multihash prefix other
// than 0x12 0x20, and a Bech32 (not Bech32m) checksum.
import { bech32, bech32m } from '@scure/base';
import { randomBytes } from 'node:crypto';

const count = Number(process.argv[2] ?? 8);
const hex = (b) => Buffer.from(b).toString('hex');
const enc = (prefix, bytes, codec = bech32m) => codec.encode(prefix, codec.toWords(bytes), 90);
const lines = [];
for (let i = 0; i < count; i++) {
  const id = Buffer.concat([Buffer.from([0x12, 0x20]), randomBytes(32)]);
  const text = enc('kvdev', id);
  lines.push(`ok ${hex(id)} ${text}`, `ok ${hex(id)} ${text.toUpperCase()}`);
  const pos = 6 + (i % (text.length - 6));
  const swapped = text[pos] === 'q' ? 'p' : 'q';
  lines.push(`bad - ${text.slice(0, pos)}${swapped}${text.slice(pos + 1)}`);
  lines.push(`bad - ${text.slice(0, 8)}${text.slice(8, 9).toUpperCase()}${text.slice(9)}`);
  lines.push(`bad - ${enc('kvdex', id)}`);
  lines.push(`bad - ${enc('kvdev', id.subarray(0, 33))}`);
  lines.push(`bad - ${enc('kvdev', Buffer.concat([id, Buffer.from([i])]))}`);
  lines.push(`bad - ${enc('kvdev', Buffer.concat([Buffer.from([0x13, 0x20]), id.subarray(2)]))}`);
  lines.push(`bad - ${enc('kvdev', id, bech32)}`);
}
process.stdout.write(lines.join('\n') + '\n');
