# Reads local IPC frames (hex, one per line, prefix included) that the codec wrote, parses each
# body with python3-protobuf's LocalIpcFrameV1 and prints its version, its member and the body
# the protobuf runtime serializes again; then prints frames of its own ("own <hex>") for the
# codec to read. argv: protoc, the .proto root, a scratch folder for the generated module.
import subprocess
import sys

protoc, proto_root, out = sys.argv[1:4]
subprocess.run([protoc, f"--proto_path={proto_root}", f"--python_out={out}",
                "korvane/protocol/v1/local_ipc.proto"], check=True)
sys.path.insert(0, out)
from korvane.protocol.v1 import local_ipc_pb2 as pb  # noqa: E402

for line in sys.stdin.read().split():
    frame = bytes.fromhex(line)
    length = int.from_bytes(frame[:4], "big")
    assert length == len(frame) - 4
    m = pb.LocalIpcFrameV1.FromString(frame[4:])
    print(m.version.major, m.version.minor, m.WhichOneof("message"), m.SerializeToString().hex())


def own(m):
    body = m.SerializeToString()
    print("own", (len(body).to_bytes(4, "big") + body).hex())


m = pb.LocalIpcFrameV1()
m.version.major = 1
m.version.minor = 250
m.request.request_id = bytes(range(16))
m.request.operation = pb.LOCAL_IPC_OPERATION_MIRROR_TICKET
m.request.payload = b'{"session_id":"00112233-4455-4677-8899-aabbccddeeff"}'
own(m)
m = pb.LocalIpcFrameV1()
m.version.major = 1
m.event.sequence = 2**64 - 1
m.event.kind = pb.LOCAL_IPC_EVENT_KIND_TRANSFERS
own(m)
