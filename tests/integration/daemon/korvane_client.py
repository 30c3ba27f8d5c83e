"""A small client of the daemon's "core.sock": frames are LocalIpcFrameV1 messages behind a 4-byte
big-endian length, built with python3-protobuf from the project's .proto file (generated with
protoc into a scratch folder on first use, removed once imported)."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

_pb = None


def pb():
    global _pb
    if _pb is None:
        protoc = os.environ.get("KORVANE_PROTOC", "protoc")
        root = os.environ["KORVANE_PROTO_DIR"]
        out = tempfile.mkdtemp(prefix="korvane-pb-")
        try:
            subprocess.run([protoc, f"--proto_path={root}", f"--python_out={out}",
                            "korvane/protocol/v1/local_ipc.proto"], check=True)
            sys.path.insert(0, out)
            from korvane.protocol.v1 import local_ipc_pb2
            _pb = local_ipc_pb2
        finally:
            # The module is loaded once imported: its scratch folder goes at once.
            if out in sys.path:
                sys.path.remove(out)
            shutil.rmtree(out, ignore_errors=True)
    return _pb


def op(name):
    return getattr(pb(), "LOCAL_IPC_OPERATION_" + name.upper())


def socket_path():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "korvane", "core.sock")


def request_frame(operation, payload=b"", request_id=None):
    m = pb().LocalIpcFrameV1()
    m.version.major = 1
    m.version.minor = 18
    m.request.request_id = request_id or os.urandom(16)
    m.request.operation = operation if isinstance(operation, int) else op(operation)
    m.request.payload = payload
    body = m.SerializeToString()
    return struct.pack(">I", len(body)) + body


class Closed(Exception):
    pass


class Client:
    def __init__(self, path=None, timeout=15.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path or socket_path())
        self.events = []

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def read_frame(self):
        (length,) = struct.unpack(">I", self._exact(4))
        m = pb().LocalIpcFrameV1()
        m.ParseFromString(self._exact(length))
        return m

    def response(self):
        """The next response; events read on the way are kept in self.events."""
        while True:
            m = self.read_frame()
            if m.WhichOneof("message") == "event":
                self.events.append(m.event)
                continue
            return m.response

    def call(self, operation, payload=b"", request_id=None):
        if isinstance(payload, str):
            payload = payload.encode()
        self.send_raw(request_frame(operation, payload, request_id))
        r = self.response()
        return r.error, bytes(r.payload)

    def hello(self):
        return self.call("hello")

    def is_closed(self, wait=2.0):
        """True when the daemon closed the connection (end of input) within `wait` seconds."""
        self.sock.settimeout(wait)
        try:
            data = self.sock.recv(1)
            return data == b""
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def main(argv):
    """korvane_client.py hello [TIMEOUT]: waits for the socket and for the core to leave
    "starting" (greeting again every tenth of a second until then), and prints the lifecycle
    state of the last answer: "ready", or the limited state the core settled in, or "starting"
    when TIMEOUT ran out first."""
    import time
    if len(argv) < 2 or argv[1] != "hello":
        print("usage: korvane_client.py hello [TIMEOUT]", file=sys.stderr)
        return 2
    end = time.monotonic() + (float(argv[2]) if len(argv) > 2 else 30.0)
    state = None
    while True:
        try:
            client = Client()
            error, payload = client.hello()
            client.close()
            if error != 0:
                print(f"hello answered error {error}", file=sys.stderr)
                return 1
            state = payload.decode()
            if state != '"starting"' or time.monotonic() > end:
                print(state)
                return 0
        except (OSError, Closed):
            if time.monotonic() > end:
                if state is not None:
                    print(state)
                    return 0
                print("korvaned did not answer on " + socket_path(), file=sys.stderr)
                return 1
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
