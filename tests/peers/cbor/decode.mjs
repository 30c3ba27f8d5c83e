// Peer bodies against cborg's strict decoder.
//   node decode.mjs <file>
// <file> holds lines "<name> <hex>" written by the C++ side. Each body must decode with strict
// (shortest heads), rejectDuplicateMapKeys, strictUtf8 and no indefinite lengths, and take every
// byte of the line. Prints "<name> <JSON>" per body, maps as objects in their order.
import { decode } from 'cborg';
import { readFileSync } from 'node:fs';

const options = { strict: true, rejectDuplicateMapKeys: true, strictUtf8: true, allowIndefinite: false, allowUndefined: false };
let failures = 0;
for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (!line) continue;
  const [name, hex] = line.split(' ');
  try {
    const value = decode(Buffer.from(hex, 'hex'), options);
    // Integers beyond 2^53 come as BigInt; they are printed as plain JSON numbers.
    const json = JSON.stringify(value, (k, v) => (typeof v === 'bigint' ? `@big:${v}` : v)).replace(/"@big:(\d+)"/g, '$1');
    console.log(`${name} ${json}`);
  } catch (e) {
    console.error(`decode.mjs: ${name}: ${e.message}`);
    failures++;
  }
}
process.exit(failures ? 1 : 0);
