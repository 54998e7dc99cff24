"""A console that nobody reads (standard output or error a full pipe) holds up
only the tasks that have a line to write: every other client is served, and
once the console is read again every line comes out whole and in order."""

import concurrent.futures
import struct
import time

from relay import METHOD, RawWs, http_exchange, record, relay_channel, request_bytes, split_answers


def others_are_served(keep):
    """Within a few seconds: an echo, a ping and a plain HTTP request."""
    t0 = time.monotonic()
    keep.send_text('{"_id":"still"}')
    assert keep.recv_message()[1].decode() == record(id="still")
    keep.send(9, b"are you there")
    assert keep.recv_frame() == (True, 10, b"are you there")
    data, _ = http_exchange(b"GET /nope HTTP/1.1\r\n\r\n")
    answers, _ = split_answers(data)
    assert answers and answers[0][0] == "HTTP/1.1 404 Not Found"
    assert time.monotonic() - t0 < 3


def test_standard_output_nobody_reads(server_factory):
    server = server_factory(pipe="stdout")
    keep = RawWs("/ws/keep")
    # 24 deliveries of 100 KB texts: far more than the pipe and the writer's
    # queue hold, so that the later calls wait for their lines.
    details = ["%02d" % i + "d" * 100000 for i in range(24)]
    with relay_channel() as ch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
        call = ch.unary_unary(METHOD)
        calls = [pool.submit(call, request_bytes(mainuid="nobody", details=d.encode()), timeout=60) for d in details]
        time.sleep(0.5)
        assert sum(c.done() for c in calls) < len(calls)  # some wait for the console
        others_are_served(keep)
        # Read again: every call ends, and every line is whole and in order
        # of the calls' prints.
        expected = [f"Sending notifjcation to user nobody : {d}\n" for d in details]
        out = server.read_pipe(lambda got: got.count(b"Sending notifjcation") == len(details)
                               and got.endswith(b"\n")).decode()
        assert [c.result() for c in calls] == [b""] * len(calls)
    assert out.count("User keep connected\n") == 1
    lines = [line + "\n" for line in out.split("\n") if line.startswith("Sending")]
    assert sorted(lines) == sorted(expected)
    assert server.stderr() == ""


def test_standard_error_nobody_reads(server_factory):
    server = server_factory(pipe="stderr")
    keep = RawWs("/ws/keep")
    # Each client that closes with a long reason leaves a long log line: 400
    # of them fill the pipe.
    reason = "r" * 120
    for i in range(400):
        c = RawWs(f"/ws/c{i}")
        c.send(8, struct.pack("!H", 1000) + reason.encode())
        c.close()
    time.sleep(0.2)
    others_are_served(keep)
    err = server.read_pipe(lambda got: got.count(b"\n") >= 400).decode()
    server.wait_stdout("user c399 Disconnected\n")
    lines = err.split("\n")[:-1]
    assert len(lines) == 400
    assert all(line[20:] == f"Eroror reading notification data form ws : websocket: close 1000 (normal): {reason} "
               for line in lines)
