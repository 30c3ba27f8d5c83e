// One ts-mls member of cipher suite 3, driven over stdin/stdout with one JSON object per line.
// Every byte string travels as hex: key packages, Welcomes and PrivateMessages as encoded
// MLSMessages. Each command gets one answer line {"id", "ok", ...} or {"id", "ok": false,
// "error"}. The member holds one key package of its own and at most one group.
import * as mls from "ts-mls";
import { createInterface } from "node:readline";

const impl = await mls.getCiphersuiteImpl(
  mls.getCiphersuiteFromName("MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519"));

const toHex = (b) => Buffer.from(b).toString("hex");
const fromHex = (s) => new Uint8Array(Buffer.from(s ?? "", "hex"));
const text = (s) => new TextEncoder().encode(s);

let own;            // { publicPackage, privatePackage }
let state;          // ClientState
let signatureKeys;  // { signKey, publicKey }: the key pair of key packages whose credential is given

const lifetimeNow = () => {
  const now = BigInt(Math.floor(Date.now() / 1000));
  return { notBefore: now - 3600n, notAfter: now + 86400n };
};

async function newKeyPackage(identity) {
  const credential = { credentialType: "basic", identity: text(identity) };
  return mls.generateKeyPackage(credential, mls.defaultCapabilities(), lifetimeNow(), [], impl);
}

function decode(hex, wireformat) {
  const decoded = mls.decodeMlsMessage(fromHex(hex), 0);
  if (!decoded) throw new Error("undecodable MLSMessage");
  const [msg, used] = decoded;
  if (used !== fromHex(hex).length) throw new Error("trailing bytes after the MLSMessage");
  if (msg.wireformat !== wireformat) throw new Error(`expected ${wireformat}, got ${msg.wireformat}`);
  return msg;
}

const encodePrivate = (privateMessage) =>
  toHex(mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_private_message", privateMessage }));

function describe() {
  return {
    epoch: Number(state.groupContext.epoch),
    epoch_authenticator: toHex(state.keySchedule.epochAuthenticator),
    tree_hash: toHex(state.groupContext.treeHash),
  };
}

const commands = {
  // A signature key pair of our own, for key packages whose credential another party builds
  // around its public key.
  async signature_key() {
    signatureKeys = await impl.signature.keygen();
    return { signature_key: toHex(signatureKeys.publicKey) };
  },

  // A fresh key package of ours, as an MLSMessage. With `credential` (hex) the basic credential's
  // identity is those bytes and the package is signed with the key pair of signature_key; the
  // lifetime is then not_before to not_after (seconds).
  async key_package({ identity, credential, not_before, not_after }) {
    if (credential === undefined) {
      own = await newKeyPackage(identity ?? "ts-mls");
    } else {
      if (!signatureKeys) throw new Error("no signature key pair: ask signature_key first");
      const lifetime = { notBefore: BigInt(not_before), notAfter: BigInt(not_after) };
      own = await mls.generateKeyPackageWithKey({ credentialType: "basic", identity: fromHex(credential) },
                                                mls.defaultCapabilities(), lifetime, [], signatureKeys, impl);
    }
    return {
      key_package: toHex(mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_key_package",
                                                  keyPackage: own.publicPackage })),
    };
  },

  // Checks another party's key package the way a committer does: adding it to a scratch
  // group of our own makes ts-mls validate its signatures, leaf node and capabilities.
  async validate_key_package({ key_package }) {
    const kp = decode(key_package, "mls_key_package").keyPackage;
    const scratch = await newKeyPackage("scratch");
    const group = await mls.createGroup(text("scratch-group"), scratch.publicPackage, scratch.privatePackage,
                                        [], impl);
    const result = await mls.createCommit({ state: group, cipherSuite: impl },
                                          { extraProposals: [{ proposalType: "add", add: { keyPackage: kp } }] });
    if (!result.welcome) throw new Error("no Welcome for the added key package");
    return {
      identity: Buffer.from(kp.leafNode.credential.identity).toString(),
      signature_key: toHex(kp.leafNode.signaturePublicKey),
    };
  },

  // A group of one; optionally with group-context extensions: required_capabilities (given as
  // lists of extension, proposal and credential types) and an application_id (hex).
  async create({ group_id, required_capabilities, application_id }) {
    const extensions = [];
    if (required_capabilities)
      extensions.push({
        extensionType: "required_capabilities",
        extensionData: mls.encodeRequiredCapabilities({
          extensionTypes: required_capabilities.extension_types ?? [],
          proposalTypes: required_capabilities.proposal_types ?? [],
          credentialTypes: required_capabilities.credential_types ?? [],
        }),
      });
    if (application_id) extensions.push({ extensionType: "application_id", extensionData: fromHex(application_id) });
    state = await mls.createGroup(fromHex(group_id), own.publicPackage, own.privatePackage, extensions, impl);
    return describe();
  },

  // A commit adding the given key package; its Welcome carries the tree.
  async add({ key_package, aad }) {
    const kp = decode(key_package, "mls_key_package").keyPackage;
    const result = await mls.createCommit({ state, cipherSuite: impl }, {
      extraProposals: [{ proposalType: "add", add: { keyPackage: kp } }],
      ratchetTreeExtension: true,
      authenticatedData: fromHex(aad),
    });
    state = result.newState;
    return {
      commit: toHex(mls.encodeMlsMessage(result.commit)),
      welcome: toHex(mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_welcome", welcome: result.welcome })),
      ...describe(),
    };
  },

  async join({ welcome }) {
    const w = decode(welcome, "mls_welcome").welcome;
    state = await mls.joinGroup(w, own.publicPackage, own.privatePackage, mls.emptyPskIndex, impl);
    return describe();
  },

  // A commit with no proposals: ts-mls includes an UpdatePath.
  async commit({ aad }) {
    const result = await mls.createCommit({ state, cipherSuite: impl }, { authenticatedData: fromHex(aad) });
    state = result.newState;
    return { commit: toHex(mls.encodeMlsMessage(result.commit)), ...describe() };
  },

  async seal({ data, aad }) {
    const result = await mls.createApplicationMessage(state, fromHex(data), impl, fromHex(aad));
    state = result.newState;
    return { message: encodePrivate(result.privateMessage) };
  },

  // Opens a PrivateMessage: application data comes back with the authenticated data it was
  // sent with; a commit moves the group to its next epoch.
  async open({ message }) {
    const pm = decode(message, "mls_private_message").privateMessage;
    const result = await mls.processPrivateMessage(state, pm, mls.emptyPskIndex, impl);
    state = result.newState;
    if (result.kind === "applicationMessage")
      return { kind: "application", data: toHex(result.message), aad: toHex(pm.authenticatedData),
               epoch: Number(pm.epoch) };
    return { kind: "commit", aad: toHex(pm.authenticatedData), ...describe() };
  },

  async state() {
    return describe();
  },

  // Times seal and open of `size`-byte messages in a two-member ts-mls group of its own (the
  // member above is left alone): the fastest of `repeats` rounds of `count` messages, in
  // nanoseconds per message.
  async bench({ size, count, repeats, aad }) {
    const a = await newKeyPackage("a");
    const b = await newKeyPackage("b");
    let alice = await mls.createGroup(text("bench"), a.publicPackage, a.privatePackage, [], impl);
    const added = await mls.createCommit({ state: alice, cipherSuite: impl },
                                         { extraProposals: [{ proposalType: "add", add: { keyPackage: b.publicPackage } }],
                                           ratchetTreeExtension: true });
    alice = added.newState;
    let bob = await mls.joinGroup(added.welcome, b.publicPackage, b.privatePackage, mls.emptyPskIndex, impl);
    const data = new Uint8Array(size).fill(0x5a);
    const ad = fromHex(aad);
    let seal = Infinity, open = Infinity;
    for (let r = 0; r < repeats; ++r) {
      const sealed = [];
      let t = process.hrtime.bigint();
      for (let i = 0; i < count; ++i) {
        const m = await mls.createApplicationMessage(alice, data, impl, ad);
        alice = m.newState;
        sealed.push(m.privateMessage);
      }
      seal = Math.min(seal, Number(process.hrtime.bigint() - t) / count);
      t = process.hrtime.bigint();
      for (const pm of sealed) {
        const got = await mls.processPrivateMessage(bob, pm, mls.emptyPskIndex, impl);
        if (got.kind !== "applicationMessage") throw new Error("not application data");
        bob = got.newState;
      }
      open = Math.min(open, Number(process.hrtime.bigint() - t) / count);
    }
    return { seal_ns: seal, open_ns: open };
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let req;
  try {
    req = JSON.parse(line);
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: `bad request: ${e.message}` }) + "\n");
    continue;
  }
  let answer;
  try {
    const fn = commands[req.cmd];
    if (!fn) throw new Error(`unknown command ${req.cmd}`);
    answer = { id: req.id, ok: true, ...(await fn(req)) };
  } catch (e) {
    answer = { id: req.id, ok: false, error: String(e?.message ?? e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
