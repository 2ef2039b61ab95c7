#!/usr/bin/env python3
"""An MMS-over-TCP media server for the streaming tests, serving one ASF file made by ffmpeg.

    python3 mms_tcp_server.py --port N --file F.asf [--log FILE] [--live] [--drop-after N]
        [--new-stream-at K] [--ntlm USER] [--packet-pair] [--header-piece BYTES]

Listens on 127.0.0.1 only and prints "READY <port>". Each connection is served on its own
thread and follows the published protocol: the start command's time position is honoured
unless it is the largest double, which asks for the packet number instead; commands about
the file must carry the file id (7) that the open reply gave. Data packets go out with their
padding stripped and the padding length set to 0, as media servers send them.

--log gets one JSON line per event: every command received ("cmd"), every start ("start",
with the packet served first), framing errors ("error").

Switches
  --live            a broadcast: live header (no size, count or duration), broadcast attribute,
                    times 100000 ms into the broadcast; after the packets the stream stays open
  --drop-after N    the first streaming connection is closed after N data packets
  --new-stream-at K after K packets: end of stream with "more to come", a new-stream command
                    and the header again; streaming goes on from the next start command
  --ntlm USER       the open command is answered with an NTLM challenge; only USER gets in
  --packet-pair     the connect reply asks for packet-pair; three funnel replies follow 0x18
  --header-piece B  the header goes out in pieces of B bytes (default: one piece)
"""

import json
import socket
import struct
import threading

import asf_source

SIGNATURE = 0xB00BFACE
FILE_ID = 7
DBL_MAX_BITS = 0x7FEFFFFFFFFFFFFF
LIVE_OFFSET_MS = 100000


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, **event):
        if not self.path:
            return
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(event) + "\n")


def command(code, prefix1=0, prefix2=0, body=b""):
    padded = body + b"\0" * ((-len(body)) % 8)
    n = len(padded)
    head = struct.pack("<IIII", 1, SIGNATURE, n + 32, 0x20534D4D)
    head += struct.pack("<IIIIIIII", n // 8 + 4, 0, 0, 0, n // 8 + 2, 0x00040000 | code,
                        prefix1, prefix2)
    return head + padded


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


class Connection:
    dropped = False
    lock = threading.Lock()

    def __init__(self, sock, args, asf, log):
        self.sock, self.args, self.asf, self.log = sock, args, asf, log
        self.seq = None
        self.authenticated = not args.ntlm
        self.header = asf.live_header() if args.live else bytes(asf.header)
        self.streaming = None

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def read_command(self):
        head = self.recv_exact(12)
        length = struct.unpack_from("<I", head, 8)[0]
        rest = self.recv_exact(length + 4)
        msg = head + rest
        words = struct.unpack_from("<12I", msg, 0)
        code, prefix1, prefix2 = words[9] & 0xFFFF, words[10], words[11]
        body = msg[48:]
        problems = []
        if words[1] != SIGNATURE or words[3] != 0x20534D4D:
            problems.append("signature")
        if (length - 32) % 8 or words[4] != (length - 32) // 8 + 4 or \
                words[8] != (length - 32) // 8 + 2 or words[9] >> 16 != 3:
            problems.append("lengths")
        if self.seq is not None and words[5] != self.seq + 1:
            problems.append("sequence %d after %d" % (words[5], self.seq))
        self.seq = words[5]
        if problems:
            self.log.write(event="error", code=code, problems=problems)
        self.log.write(event="cmd", code=code, prefix1=prefix1, prefix2=prefix2, seq=words[5],
                       body=body.hex())
        return code, prefix1, prefix2, body

    def send(self, data):
        self.sock.sendall(data)

    def send_header(self):
        piece = self.args.header_piece or len(self.header)
        pieces = [self.header[i:i + piece] for i in range(0, len(self.header), piece)]
        for i, part in enumerate(pieces):
            flags = (0x04 if i == 0 else 0) | (0x08 if i == len(pieces) - 1 else 0)
            self.send(struct.pack("<IBBH", i, 0x02, flags, len(part) + 8) + part)

    def check_file_id(self, code, prefix1):
        if prefix1 != FILE_ID:
            self.log.write(event="error", code=code, problems=["file id %d" % prefix1])

    def stream(self, start):
        """Sends packets from `start`; returns when done, dropped or told to stop."""
        asf, args = self.asf, self.args
        self.log.write(event="start", packet=start)
        self.send(command(0x1B))
        sent = 0
        for number in range(start, len(asf.packets)):
            if self.stop_requested():
                self.send(command(0x1E))
                return
            if args.new_stream_at and number == args.new_stream_at and not self.changed:
                self.changed = True
                self.send(command(0x1E, 1))
                self.send(command(0x20))
                self.send_header()
                return
            packet = asf.packets[number]
            if args.live:
                packet = asf_source.shift_times(packet, LIVE_OFFSET_MS)
            packet = asf_source.strip_padding(packet)
            self.send(struct.pack("<IBBH", number, 0x04, 0, len(packet) + 8) + packet)
            sent += 1
            if args.drop_after and sent >= args.drop_after:
                with Connection.lock:
                    if not Connection.dropped:
                        Connection.dropped = True
                        self.log.write(event="drop", packet=number)
                        asf_source.close_gently(self.sock)
                        raise EOFError
        if not args.live:
            self.send(command(0x1E))

    def stop_requested(self):
        # A stop command that arrived while streaming.
        self.sock.setblocking(False)
        try:
            peek = self.sock.recv(48, socket.MSG_PEEK)
        except (BlockingIOError, InterruptedError):
            peek = b""
        finally:
            self.sock.setblocking(True)
        if len(peek) >= 48 and struct.unpack_from("<I", peek, 36)[0] & 0xFFFF == 0x09:
            code, prefix1, _, _ = self.read_command()
            self.check_file_id(code, prefix1)
            return True
        return False

    def serve(self):
        self.changed = False
        while True:
            code, prefix1, prefix2, body = self.read_command()
            if code == 0x01:
                texts = utf16z("9.1.1.3862") + utf16z("9.1.1.3862") + utf16z("") + utf16z("")
                pair = 0xF0F0F0F0 if self.args.packet_pair else 0
                self.send(command(0x01, 0, pair, b"\0" * 48 + texts))
            elif code == 0x18:
                for _ in range(3):
                    self.send(command(0x15, 0, 0xF0F0F0F1, b"\0" * 32))
            elif code == 0x02:
                self.send(command(0x02))
            elif code == 0x05:
                if not self.authenticated:
                    self.send(command(0x1A, 0, 1, b"\0" * 8))
                else:
                    self.send_open_reply(0)
            elif code == 0x1A:
                message = body[28:]
                if prefix2 == 1 and message.startswith(b"NTLMSSP\0\x01"):
                    challenge = b"\0" * 50 + struct.pack("<I", 0x00008201) + bytes(range(1, 9))
                    self.send(command(0x1A, 0, 2, challenge))
                elif prefix2 == 2 and message.startswith(b"NTLMSSP\0\x03"):
                    user_len, _, user_at = struct.unpack_from("<HHI", message, 36)
                    user = message[user_at:user_at + user_len].decode("latin-1")
                    nt_len = struct.unpack_from("<H", message, 20)[0]
                    ok = user == self.args.ntlm and nt_len == 24
                    self.authenticated = ok
                    self.send_open_reply(0 if ok else 0x80070005)
                else:
                    self.send_open_reply(0x80070005)
            elif code == 0x15:
                self.check_file_id(code, prefix1)
                self.send(command(0x11, 0, 0, b"\0" * 8))
                self.send_header()
            elif code == 0x07:
                self.check_file_id(code, prefix1)
                position_bits, _, location = struct.unpack_from("<QII", body, 0)
                if position_bits == DBL_MAX_BITS:
                    start = 0 if location == 0xFFFFFFFF else location
                else:
                    start = 0  # a time position: this server only knows time 0
                self.stream(start)
            elif code == 0x09:
                self.check_file_id(code, prefix1)
                self.send(command(0x1E))
            elif code == 0x1B:
                pass
            else:
                self.log.write(event="error", code=code, problems=["unknown command"])

    def send_open_reply(self, result):
        attributes = 0x02800000 if self.args.live else 0x01000000
        body = bytearray(64)
        struct.pack_into("<I", body, 0, FILE_ID)
        struct.pack_into("<I", body, 12, attributes)
        self.send(command(0x06, result, 0, bytes(body)))


def main():
    parser = asf_source.arguments()
    parser.add_argument("--new-stream-at", type=int, default=0)
    parser.add_argument("--ntlm")
    parser.add_argument("--packet-pair", action="store_true")
    args = parser.parse_args()
    asf = asf_source.AsfFile(args.file)
    log = Log(args.log)

    asf_source.serve_forever(args.port, lambda sock: Connection(sock, args, asf, log).serve())


if __name__ == "__main__":
    main()
