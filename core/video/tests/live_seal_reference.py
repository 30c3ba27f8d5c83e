#!/usr/bin/env python3
"""An independent sealer and opener for the sealed live streams, written from the formats alone
on python3-cryptography's ChaCha20Poly1305: video frames (22-byte header), feedback packets
(10-byte header, 12-byte body), and input and status records (12-byte header).

Reads a JSON request (path in argv[1]) holding items to open ("open") and items to seal ("seal"),
and prints a JSON answer with the opened fields and the sealed bytes, all bytes as hex. Exits 1
when the RFC 8439 section 2.8.2 vector does not come out of the library.
"""
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def nonce(salt, sequence):
    return struct.pack("<I", salt) + struct.pack(">Q", sequence)


def rfc8439_vector_holds():
    key = bytes(range(0x80, 0xA0))
    plaintext = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                 b"the future, sunscreen would be it.")
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    want = bytes.fromhex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116" "1ae10b594f09e26a7e902ecbd0600691")
    # The vector's nonce 07000000 4041424344454647 is this system's nonce for salt 7 and sequence
    # 0x4041424344454647.
    n = nonce(7, 0x4041424344454647)
    return n == bytes.fromhex("070000004041424344454647") and ChaCha20Poly1305(key).encrypt(n, plaintext, aad) == want


def open_item(item):
    key = bytes.fromhex(item["key"])
    salt = item["salt"]
    data = bytes.fromhex(item["bytes"])
    kind = item["kind"]
    if kind == "frame":
        version, flags, sequence, timestamp, length = struct.unpack(">BBQQI", data[:22])
        assert version == 1 and flags <= 31 and length == len(data) - 22
        plain = ChaCha20Poly1305(key).decrypt(nonce(salt, sequence), data[22:], data[:22])
        return {"sequence": sequence, "timestamp": timestamp, "flags": flags, "payload": plain.hex()}
    if kind == "feedback":
        assert len(data) == 38
        version, fkind, sequence = struct.unpack(">BBQ", data[:10])
        assert version == 1 and fkind in (1, 2)
        plain = ChaCha20Poly1305(key).decrypt(nonce(salt, sequence), data[10:], data[:10])
        return {"sequence": sequence, "type": fkind, "payload": plain.hex()}
    if kind == "record":
        version, rtype, sequence, length = struct.unpack(">BBQH", data[:12])
        assert version == 1 and length == len(data) - 12
        plain = ChaCha20Poly1305(key).decrypt(nonce(salt, sequence), data[12:], data[:12])
        return {"sequence": sequence, "type": rtype, "payload": plain.hex()}
    raise ValueError(kind)


def seal_item(item):
    key = bytes.fromhex(item["key"])
    salt = item["salt"]
    sequence = item["sequence"]
    payload = bytes.fromhex(item["payload"])
    kind = item["kind"]
    if kind == "frame":
        header = struct.pack(">BBQQI", 1, item["flags"], sequence, item["timestamp"], len(payload) + 16)
    elif kind == "feedback":
        header = struct.pack(">BBQ", 1, item["type"], sequence)
        assert len(payload) == 12
    elif kind == "record":
        header = struct.pack(">BBQH", 1, item["type"], sequence, len(payload) + 16)
    else:
        raise ValueError(kind)
    return header + ChaCha20Poly1305(key).encrypt(nonce(salt, sequence), payload, header)


def main():
    if not rfc8439_vector_holds():
        print("the RFC 8439 vector does not hold", file=sys.stderr)
        return 1
    with open(sys.argv[1]) as f:
        request = json.load(f)
    answer = {
        "opened": [open_item(i) for i in request["open"]],
        "sealed": [seal_item(i).hex() for i in request["seal"]],
    }
    json.dump(answer, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
