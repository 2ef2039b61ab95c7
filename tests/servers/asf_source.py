"""ASF files as the MMS test servers serve them (and the listening loop they share): the header (up to and including the data
object's 50-byte head), the data packets, padding stripped as a media server sends them, and
the times of a simulated live broadcast."""

import argparse
import socket
import struct
import sys
import threading

FILE_PROPERTIES = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")
SIZES = (0, 1, 2, 4)


def _field(data, at, size):
    if size == 0:
        return 0
    return int.from_bytes(data[at:at + size], "little")


def _put(data, at, size, value):
    if size:
        data[at:at + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


class AsfFile:
    def __init__(self, path):
        raw = open(path, "rb").read()
        header_object = struct.unpack_from("<Q", raw, 16)[0]
        self.header = bytearray(raw[:header_object + 50])
        self.packet_length = 0
        at = 30
        while at + 24 <= header_object:
            size = struct.unpack_from("<Q", raw, at + 16)[0]
            if raw[at:at + 16] == FILE_PROPERTIES:
                self.fp = at + 24
                self.packet_length = struct.unpack_from("<I", raw, at + 24 + 68)[0]
            at += max(size, 24)
        count = struct.unpack_from("<Q", raw, header_object + 40)[0]
        length = self.packet_length
        start = len(self.header)
        self.packets = [raw[start + i * length:start + (i + 1) * length] for i in range(count)]

    def live_header(self):
        """The header a broadcast announces: no size, no count, no duration, broadcast flag,
        a data object of size 0."""
        h = bytearray(self.header)
        fp = self.fp
        struct.pack_into("<Q", h, fp + 16, 0)
        struct.pack_into("<Q", h, fp + 32, 0)
        struct.pack_into("<Q", h, fp + 40, 0)
        struct.pack_into("<Q", h, fp + 48, 0)
        struct.pack_into("<I", h, fp + 64, 1)
        data = len(h) - 50
        struct.pack_into("<Q", h, data + 16, 0)
        struct.pack_into("<Q", h, data + 40, 0)
        return bytes(h)


def parse_head(p):
    """Offsets of an ASF data packet's head fields."""
    at = 0
    if p[0] & 0x80:
        at = 1 + (p[0] & 0x0F)
    lt, pf = p[at], p[at + 1]
    at += 2
    pl, sq, pd = SIZES[(lt >> 5) & 3], SIZES[(lt >> 1) & 3], SIZES[(lt >> 3) & 3]
    head = {"lt_at": at - 2, "pf": pf, "multiple": lt & 1, "pl": pl, "pl_at": at}
    at += pl + sq
    head["pd"], head["pd_at"] = pd, at
    head["padding"] = _field(p, at, pd)
    at += pd
    head["send_at"] = at
    at += 6
    head["count"], head["len_size"] = 1, 0
    if head["multiple"]:
        head["count"], head["len_size"] = p[at] & 0x3F, SIZES[(p[at] >> 6) & 3]
        at += 1
    head["payloads_at"] = at
    return head


def payload_times(p, head):
    """(offset, size) of every presentation time field of the packet."""
    pf = head["pf"]
    on, off, rep = SIZES[(pf >> 4) & 3], SIZES[(pf >> 2) & 3], SIZES[pf & 3]
    end = len(p) - head["padding"]
    at = head["payloads_at"]
    fields = []
    for _ in range(head["count"]):
        at += 1 + on
        off_at = at
        at += off
        rlen = _field(p, at, rep)
        at += rep
        if rlen >= 8:
            fields.append((at + 4, 4))
        elif rlen == 1:
            fields.append((off_at, off))
        at += rlen
        if head["multiple"]:
            n = _field(p, at, head["len_size"])
            at += head["len_size"] + n
        else:
            at = end
    return fields


def strip_padding(packet):
    """What a media server sends: the padding cut off and its length field set to 0."""
    p = bytearray(packet)
    head = parse_head(p)
    if head["pd"] == 0 or head["padding"] == 0:
        return bytes(p)
    cut = head["padding"]
    _put(p, head["pd_at"], head["pd"], 0)
    return bytes(p[:len(p) - cut])


def shift_times(packet, delta):
    """A broadcast's packet: send and presentation times `delta` ms later."""
    p = bytearray(packet)
    head = parse_head(p)
    at = head["send_at"]
    struct.pack_into("<I", p, at, (struct.unpack_from("<I", p, at)[0] + delta) & 0xFFFFFFFF)
    for field_at, size in payload_times(p, head):
        _put(p, field_at, size, _field(p, field_at, size) + delta)
    return bytes(p)


def close_gently(sock):
    """Ends the sending side and reads what the client still sends until it closes, so that
    no reset throws away data already on its way."""
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(30)
        while sock.recv(4096):
            pass
    except OSError:
        pass


def serve_forever(port, handle):
    """Listens on 127.0.0.1:port (0: any free port), prints "READY <port>" and runs
    handle(sock) for every connection on its own thread; the socket is closed afterwards."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    print("READY %d" % server.getsockname()[1], flush=True)

    def run(sock):
        try:
            handle(sock)
        except (EOFError, OSError):
            pass
        finally:
            sock.close()

    try:
        while True:
            sock, _ = server.accept()
            threading.Thread(target=run, args=(sock,), daemon=True).start()
    except KeyboardInterrupt:
        sys.exit(0)


def arguments():
    """The options both MMS test servers take."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--live", action="store_true")
    parser.add_argument("--drop-after", type=int, default=0)
    parser.add_argument("--header-piece", type=int, default=0)
    return parser
