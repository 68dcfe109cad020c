#!/usr/bin/env python3
"""The engineering tool's side of the project streamer, for tests and benchmarks.

  scan <host> <port> <payload-hex>...
      sends each datagram from its own socket; prints per datagram
      "reply <length> <hex>" or "noreply".
  upload <host> <port> <plan.json> [status-port]
      runs the plan on one connection, then half-closes it and reads until
      the device closes; prints "acks <count>" and, if the device ended the
      connection early, "closed-by-device". With a status port, prints the
      project states seen from before the upload until it is Ready again:
      "states 7 1 2 4 7".
  http <port> <method> <path> [body]
      prints "status <code> <body>".

A plan is a JSON list of steps, each sent as its own write unless joined:
  {"file": name, "text": t | "hex": bytes | "size": n, "fill": byte, "last": bool,
   "split": [piece sizes of the 270-byte header], "contentBytes": k,
   "headerBytes": k,
   "flag": last-file byte, "waitAck": bool}
      a header and its content ("hex": content bytes that need not be
      UTF-8, as hexadecimal); "contentBytes" sends only the first k
      bytes of the content (a connection dropped mid-file), "headerBytes"
      only the first k bytes of the header and no content.
  {"join": [steps]}: the bytes of the steps in one write.
  {"waitAcks": n}: waits until n acknowledgements have arrived.
  {"waitClose": true}: prints "sent", then waits until the device ends
      the connection.
"""
import http.client
import json
import socket
import struct
import sys
import time

HEADER_SIZE = 270
CHUNK = 256 * 1024


def header(name, size, flag):
    encoded = name.encode("utf-8")
    if len(encoded) > 260:
        raise ValueError("name too long")
    return encoded.ljust(260, b"\0") + struct.pack("<Q", size) + bytes([flag, 0])


def file_flag(step):
    if "flag" in step:
        return step["flag"]
    return 1 if step.get("last") else 0


def content_pieces(step):
    """The content of a file step as a sequence of byte strings."""
    if "text" in step or "hex" in step:
        data = step_bytes(step)
        limit = step.get("contentBytes", len(data))
        yield data[:limit]
        return
    size = step["size"]
    remaining = min(step.get("contentBytes", size), size)
    block = bytes([step.get("fill", 0x5A)]) * min(CHUNK, max(remaining, 1))
    while remaining > 0:
        count = min(remaining, len(block))
        yield block[:count]
        remaining -= count


def step_bytes(step):
    return bytes.fromhex(step["hex"]) if "hex" in step else step["text"].encode("utf-8")


def file_size(step):
    return len(step_bytes(step)) if "text" in step or "hex" in step else step["size"]


class Upload:
    def __init__(self, sock):
        self.sock = sock
        self.acks = 0
        self.closed_by_device = False

    def read_acks(self, block, silence=30):
        """Reads what the device sent; False once it has ended the connection
        (or, when blocking, stayed silent for `silence` seconds)."""
        if block:
            self.sock.settimeout(silence)
        else:
            self.sock.setblocking(False)
        try:
            data = self.sock.recv(65536)
            if not data:
                return False
            self.acks += data.count(1)
            return True
        except (BlockingIOError, InterruptedError):
            return True
        except socket.timeout:
            return False
        except (ConnectionResetError, BrokenPipeError):
            self.closed_by_device = True
            return False
        finally:
            self.sock.settimeout(None)

    def send(self, data):
        if not data:
            return
        try:
            self.sock.sendall(data)
        except (ConnectionResetError, BrokenPipeError):
            self.closed_by_device = True
            raise
        # Keep the device's acknowledgements from filling our receive buffer.
        self.read_acks(False)

    def step_bytes(self, step):
        if "join" in step:
            return b"".join(self.step_bytes(inner) for inner in step["join"])
        if "file" in step:
            return header(step["file"], file_size(step), file_flag(step)) + b"".join(content_pieces(step))
        raise ValueError("cannot join step %r" % step)

    def run(self, step):
        if "join" in step:
            self.send(self.step_bytes(step))
        elif "waitAcks" in step:
            self.wait_acks(step["waitAcks"])
        elif "waitClose" in step:
            print("sent")
            sys.stdout.flush()
            # The test ends this process itself: the wait lasts as long as a
            # loaded machine takes to start the connection that ends it.
            while self.read_acks(True, 600):
                pass
            self.closed_by_device = True
        elif "file" in step:
            head = header(step["file"], file_size(step), file_flag(step))
            if "headerBytes" in step:
                self.send(head[:step["headerBytes"]])
                return
            pieces = step.get("split", [HEADER_SIZE])
            offset = 0
            for piece in pieces:
                self.send(head[offset:offset + piece])
                offset += piece
            self.send(head[offset:])
            if step.get("waitAck"):
                self.wait_acks(self.acks + 1)
            for piece in content_pieces(step):
                self.send(piece)
        else:
            raise ValueError("unknown step %r" % step)

    def wait_acks(self, count):
        deadline = time.monotonic() + 10
        while self.acks < count and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            finally:
                self.sock.settimeout(None)
            if not data:
                break
            self.acks += data.count(1)

    def finish(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        while self.read_acks(True):
            pass


def project_state(connection):
    # A kept-alive connection the device closed while it was idle (a long
    # upload) is opened again, as browsers do for a GET.
    try:
        connection.request("GET", "/api/projectStates")
        response = connection.getresponse()
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
        connection.close()
        connection.request("GET", "/api/projectStates")
        response = connection.getresponse()
    return json.loads(response.read())["projectState"]


def upload(host, port, plan_file, status_port=None):
    with open(plan_file) as stream:
        plan = json.load(stream)
    states = []
    status = None
    if status_port is not None:
        status = http.client.HTTPConnection("127.0.0.1", int(status_port), timeout=10)
        states.append(project_state(status))
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    session = Upload(sock)
    started = time.monotonic()
    try:
        for step in plan:
            session.run(step)
    except (ConnectionResetError, BrokenPipeError):
        pass
    sent = time.monotonic()
    if status is not None:
        # Follow the switch until the device is ready again: as fast as the
        # device answers, so that short states are seen too.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            state = project_state(status)
            if state != states[-1]:
                states.append(state)
            if state == 7 and len(states) > 1:
                break
    switched = time.monotonic()
    session.finish()
    print("acks %d" % session.acks)
    if session.closed_by_device:
        print("closed-by-device")
    if status is not None:
        print("states " + " ".join(str(state) for state in states))
        print("seconds %.6f %.6f" % (sent - started, switched - sent))
    sys.stdout.flush()


def scan(host, port, *payloads):
    """Each payload from its own socket, then a marker request: the device
    answers in arrival order, so once the marker's reply is in, every reply
    to the payloads is too, and a missing one was never sent."""
    senders = []
    for payload_hex in payloads:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.sendto(bytes.fromhex(payload_hex), (host, int(port)))
        senders.append(sock)
    marker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    marker.settimeout(10)
    marker.sendto(b"TWSCAN", (host, int(port)))
    try:
        marker.recvfrom(4096)
    except socket.timeout:
        print("device silent")
        sys.stdout.flush()
        return
    for sock in senders:
        sock.setblocking(False)
        try:
            data, _ = sock.recvfrom(4096)
            print("reply %d %s" % (len(data), data.hex()))
        except BlockingIOError:
            print("noreply")
    sys.stdout.flush()


def http_request(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
    connection.request(method, path, body=body.encode("utf-8") if body is not None else None)
    response = connection.getresponse()
    print("status %d %s" % (response.status, response.read().decode("utf-8", "replace")))
    sys.stdout.flush()


def main(argv):
    command, args = argv[1], argv[2:]
    {"scan": scan, "upload": upload, "http": http_request}[command](*args)


if __name__ == "__main__":
    main(sys.argv)
