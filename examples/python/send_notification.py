#!/usr/bin/env python3
"""Sends one notification to notify-relay over gRPC, with grpcio and the
protobuf messages compiled from protos/Notification.proto.

    python3 examples/python/send_notification.py --user ann --details "Bob liked your photo"

Needs protoc (Debian protobuf-compiler), python3-grpcio and python3-protobuf.
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

import grpc
from google.protobuf import empty_pb2

PROTOS = pathlib.Path(__file__).resolve().parents[2] / "protos"
METHOD = "/NotificationGrpcService/SendGrpcNotification"


def messages():
    """Notification_pb2, compiled from the relay's proto file."""
    out = tempfile.mkdtemp(prefix="notify-relay-proto-")
    subprocess.run(["protoc", f"-I{PROTOS}", f"--python_out={out}", "Notification.proto"], check=True)
    sys.path.insert(0, out)
    import Notification_pb2
    return Notification_pb2


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", default="127.0.0.1:8090", help="the relay's gRPC port")
    p.add_argument("--user", required=True, help="the user id the record is for (mainuid)")
    p.add_argument("--id", default="", help="the record's _id")
    p.add_argument("--details", default="")
    p.add_argument("--token", help="the caller token, for a relay run with GRPC_AUTH_TOKEN")
    args = p.parse_args()

    pb = messages()
    request = pb.NotificationGrpcRequest(_id=args.id, deatils=args.details, mainuid=args.user)
    request.createdAt.FromSeconds(int(time.time()))
    request.user.name = "Example sender"
    with grpc.insecure_channel(args.target) as channel:
        send = channel.unary_unary(METHOD, request_serializer=pb.NotificationGrpcRequest.SerializeToString,
                                   response_deserializer=empty_pb2.Empty.FromString)
        metadata = [("authorization", "Bearer " + args.token)] if args.token else None
        try:
            send(request, timeout=5, metadata=metadata)
        except grpc.RpcError as e:
            print(f"ERROR {e.code().name}: {e.details()}", file=sys.stderr)
            return 1
    # OK means the relay took it: written to the user's connection, or
    # nobody of that id was connected.
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
