# An independent client of the coding wire, written from its description: frames of a 4-byte
# big-endian length (kind byte + payload), the kind byte and the payload; JSON payloads compact
# with members in a fixed order; offsets and statuses big-endian.
import json
import socket
import struct
import time

HELLO, META, OUTPUT, SNAPSHOT, INPUT, ACK, EVENT, EXIT, HOOK, RESUME = range(1, 11)
MAX_LENGTH = 262145


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def frame(kind, payload):
    return struct.pack(">IB", len(payload) + 1, kind) + payload


def hello(role, version=1):
    return frame(HELLO, dumps({"role": role, "version": version}))


def hook(event, payload):
    return frame(HOOK, dumps({"event": event, "payload": payload}))


def resume(offset):
    return frame(RESUME, struct.pack(">Q", offset))


def input_message(lease, seq, action):
    return frame(INPUT, dumps({"lease": list(lease), "seq": seq, "action": action}))


def keys(data):
    return {"kind": "keys", "bytes": list(data)}


def prompt(text):
    return {"kind": "prompt", "text": text}


def cancel(seq):
    return {"kind": "cancel", "seq": seq}


class Message:
    def __init__(self, kind, payload):
        self.kind = kind
        self.raw = payload
        self.offset = None
        self.data = None
        self.json = None
        if kind in (HELLO, META, INPUT, ACK, EVENT, HOOK):
            self.json = json.loads(payload.decode("utf-8"))
        elif kind in (OUTPUT, SNAPSHOT):
            self.offset = struct.unpack(">Q", payload[:8])[0]
            self.data = payload[8:]
        elif kind == EXIT:
            self.data = struct.unpack(">I", payload)[0]
        elif kind == RESUME:
            self.offset = struct.unpack(">Q", payload)[0]

    def __repr__(self):
        if self.json is not None:
            return "Message(%d, %s)" % (self.kind, self.json)
        if self.kind in (OUTPUT, SNAPSHOT):
            return "Message(%d, offset=%d, %d bytes)" % (self.kind, self.offset, len(self.data))
        return "Message(%d, %r)" % (self.kind, self.data)


class Client:
    def __init__(self, path, role="daemon"):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.closed = False
        if role:
            self.sock.sendall(hello(role))

    def send(self, data):
        self.sock.sendall(data)

    def read(self, timeout=5.0):
        """The next message, or None when the session closed the stream."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 4:
                (length,) = struct.unpack(">I", self.buf[:4])
                assert 1 <= length <= MAX_LENGTH, "bad length %d" % length
                if len(self.buf) >= 4 + length:
                    kind = self.buf[4]
                    payload = self.buf[5 : 4 + length]
                    self.buf = self.buf[4 + length :]
                    return Message(kind, payload)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message within %.1f s" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buf += chunk

    def read_until(self, pred, timeout=5.0):
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            m = self.read(max(0.01, deadline - time.monotonic()))
            if m is None:
                raise EOFError("closed; seen %r" % seen)
            seen.append(m)
            if pred(m):
                return m, seen

    def close(self):
        self.sock.close()
