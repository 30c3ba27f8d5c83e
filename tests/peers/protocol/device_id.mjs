// Device identifier texts against @scure/base's Bech32m.
//   node device_id.mjs <file> <count>
// <file> holds lines "<34-byte hex> <text>" written by the C++ side: each text must decode to its
// bytes under the prefix "kvdev" and be exactly what @scure/base writes for them. Then <count>
// random identifiers of our own are printed as "<hex> <text>" for the C++ side to parse.
import { bech32m } from '@scure/base';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';

const [file, countText] = process.argv.slice(2);
const hex = (b) => Buffer.from(b).toString('hex');
let failures = 0;
for (const line of readFileSync(file, 'utf8').split('\n')) {
  if (!line) continue;
  const [bytesHex, text] = line.split(' ');
  const decoded = bech32m.decode(text, 90);
  const bytes = bech32m.fromWords(decoded.words);
  if (decoded.prefix !== 'kvdev' || hex(bytes) !== bytesHex) {
    console.error(`device_id.mjs: ${text} decodes to ${decoded.prefix} ${hex(bytes)}, not ${bytesHex}`);
    failures++;
  }
  const ours = bech32m.encode('kvdev', bech32m.toWords(Buffer.from(bytesHex, 'hex')), 90);
  if (ours !== text) {
    console.error(`device_id.mjs: ${bytesHex} encodes to ${ours}, not ${text}`);
    failures++;
  }
}
const out = [];
for (let i = 0; i < Number(countText); i++) {
  const id = Buffer.concat([Buffer.from([0x12, 0x20]), randomBytes(32)]);
  out.push(`${hex(id)} ${bech32m.encode('kvdev', bech32m.toWords(id), 90)}`);
}
process.stdout.write(out.join('\n') + '\n');
process.exit(failures ? 1 : 0);
