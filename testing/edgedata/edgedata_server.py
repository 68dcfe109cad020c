#!/usr/bin/python3
"""A second edge-data server for the tests, written apart from the C++ one,
with Debian's python3-flatbuffers and the code flatc generates from the same
schema, so that the wire format is checked by an independent end.

    edgedata_server.py SOCKET GENERATED_DIR

Declares 25 readable points (all six types) and 2 writeable ones, pages them
20 at a time to discover requests, answers keep-alives, sends one value event
for handle 1 once the discovery is over, and prints one JSON line per write
it receives. Prints "listening" when the socket is ready; ends when the
client goes away.
"""
import json
import os
import socket
import struct
import sys

sys.path.insert(0, sys.argv[2])
import flatbuffers  # noqa: E402
from edgedata_flatbuffers import DiscoverMessage, EdgeDataInfo, EdgeEventMessage  # noqa: E402
from edgedata_flatbuffers.EdgeDataInfo_ import Anonymous0  # noqa: E402

HEADER = struct.Struct('<IIIB3x')
PAGE = 20
ADDERS = {1: Anonymous0.AddInt32Value, 2: Anonymous0.AddUint32Value, 3: Anonymous0.AddInt64Value,
          4: Anonymous0.AddUint64Value, 5: Anonymous0.AddFloatValue, 6: Anonymous0.AddDoubleValue}
READERS = {1: 'Int32Value', 2: 'Uint32Value', 3: 'Int64Value', 4: 'Uint64Value', 5: 'FloatValue',
           6: 'DoubleValue'}

# (name, handle, type, value, quality, timestamp)
READABLE = [('py%d' % i, i + 1, i % 6 + 1, -(i + 1) if i % 6 in (0, 2) else i + 0.5 if i % 6 >= 4 else i + 1,
             i, 1000 * (i + 1)) for i in range(25)]
WRITEABLE = [('pw1', 101, 2, 0, 0, 0), ('pw2', 102, 6, 0, 0, 0)]


def info(builder, point, access, with_name=True):
    name, handle, kind, value, quality, timestamp = point
    name_offset = builder.CreateString(name) if with_name else None
    Anonymous0.Start(builder)
    ADDERS[kind](builder, value)
    value_offset = Anonymous0.End(builder)
    EdgeDataInfo.Start(builder)
    if name_offset is not None:
        EdgeDataInfo.AddName(builder, name_offset)
    EdgeDataInfo.AddHandle(builder, handle)
    EdgeDataInfo.AddType(builder, kind)
    if access:
        EdgeDataInfo.AddAccess(builder, access)
    EdgeDataInfo.AddQuality(builder, quality)
    EdgeDataInfo.AddTimestamp(builder, timestamp)
    EdgeDataInfo.AddValue(builder, value_offset)
    return EdgeDataInfo.End(builder)


def page(points):
    builder = flatbuffers.Builder(4096)
    offsets = [info(builder, point, access) for point, access in points]
    DiscoverMessage.StartInfosVector(builder, len(offsets))
    for offset in reversed(offsets):
        builder.PrependUOffsetTRelative(offset)
    vector = builder.EndVector()
    DiscoverMessage.Start(builder)
    DiscoverMessage.AddInfos(builder, vector)
    builder.Finish(DiscoverMessage.End(builder))
    return bytes(builder.Output())


def event(point):
    builder = flatbuffers.Builder(256)
    offset = info(builder, point, 0, with_name=False)
    EdgeEventMessage.Start(builder)
    EdgeEventMessage.AddInfo(builder, offset)
    builder.Finish(EdgeEventMessage.End(builder))
    return bytes(builder.Output())


def read_exactly(connection, size):
    data = b''
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main():
    path = sys.argv[1]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o660)
    listener.listen(1)
    print('listening', flush=True)
    connection, _ = listener.accept()
    pending = [(point, 1) for point in READABLE] + [(point, 2) for point in WRITEABLE]
    sequence = 0
    event_sent = False
    try:
        while True:
            kind, length, frame_sequence, flags = HEADER.unpack(read_exactly(connection, HEADER.size))
            payload = read_exactly(connection, length) if length else b''
            print(json.dumps({'frame': kind, 'flags': flags, 'sequence': frame_sequence, 'length': length}),
                  flush=True)
            if not flags & 1:
                continue
            reply = b''
            if kind == 1:
                reply = page(pending[:PAGE]) if pending else b''
                pending = pending[PAGE:]
            elif kind == 2 and payload:
                message = EdgeEventMessage.EdgeEventMessage.GetRootAs(payload, 0)
                written = message.Info()
                value = written.Value()
                print(json.dumps({'write': written.Handle(), 'type': written.Type(), 'access': written.Access(),
                                  'name': written.Name() is not None,
                                  'value': getattr(value, READERS[written.Type()])() if value else None}),
                      flush=True)
            connection.sendall(HEADER.pack(kind, len(reply), frame_sequence, 2) + reply)
            if kind == 1 and not reply and not event_sent:
                event_sent = True
                sequence += 1
                body = event(('py0', 1, 1, 77, 3, 123456789))
                connection.sendall(HEADER.pack(2, len(body), sequence, 1) + body)
    except (EOFError, ConnectionError):
        pass


if __name__ == '__main__':
    main()
