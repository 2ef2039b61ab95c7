#!/usr/bin/env python3
"""An MMS-over-HTTP media server for the streaming tests, serving one ASF file made by ffmpeg.

    python3 mms_http_server.py --port N --file F.asf [--log FILE] [--live] [--drop-after N]
        [--auth basic|ntlm] [--user NAME] [--password P] [--redirect-first] [--header-piece B]

Listens on 127.0.0.1 only and prints "READY <port>". Answers every GET with the framed
chunks of the media server protocol: the header in "$H" chunks (flags 0x04 first and 0x08
last piece above an incarnation byte), one "$D" chunk per data packet with the padding
stripped and its length set to 0, and an 8-byte "$E" chunk at the end. The stream-offset
pragma must name the start of a packet (0 or a header length plus whole packets); anything
else is answered with 400.

--log gets one JSON line per request (its header lines) and per start ("start", the first
packet served).

Switches
  --live            a broadcast: live header, features without "seekable", times 100000 ms
                    into the broadcast; after the packets the connection stays open
  --drop-after N    the first stream is cut after N data packets
  --auth KIND       Basic, or NTLM (two rounds on one connection); only --user gets in
  --redirect-first  the first request is sent a 302 to the same path under "/moved"
  --header-piece B  the header goes out in pieces of B bytes (default: one piece)
"""

import base64
import json
import re
import socket
import struct
import threading

import asf_source

LIVE_OFFSET_MS = 100000


class State:
    lock = threading.Lock()
    dropped = False
    redirected = False


def chunk(kind, payload, seq=0, flags=0):
    length = len(payload) + 8
    return struct.pack("<HHIHH", kind, length, seq, flags, length) + payload


def main():
    parser = asf_source.arguments()
    parser.add_argument("--auth")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--redirect-first", action="store_true")
    args = parser.parse_args()
    asf = asf_source.AsfFile(args.file)
    header = asf.live_header() if args.live else bytes(asf.header)
    log_lock = threading.Lock()

    def log(**event):
        if args.log:
            with log_lock, open(args.log, "a") as f:
                f.write(json.dumps(event) + "\n")

    def read_request(f):
        lines = []
        while True:
            line = f.readline(4096)
            if not line:
                raise EOFError
            line = line.decode("latin-1").rstrip("\r\n")
            if not line:
                return lines
            lines.append(line)

    def answer(conn, status, headers=(), body=b""):
        text = "HTTP/1.1 %s\r\n" % status
        for h in headers:
            text += h + "\r\n"
        text += "Content-Length: %d\r\n\r\n" % len(body)
        conn.sendall(text.encode("latin-1") + body)

    def serve(conn):
        f = conn.makefile("rb")
        ntlm_step = 0
        while True:
            lines = read_request(f)
            log(event="request", lines=lines)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            path = lines[0].split(" ")[1]
            with State.lock:
                redirect = args.redirect_first and not State.redirected
                State.redirected = True
            if redirect:
                answer(conn, "302 Found", ["Location: /moved" + path])
                return
            auth = headers.get("authorization", "")
            if args.auth == "basic":
                wanted = "Basic " + base64.b64encode(
                    ("%s:%s" % (args.user, args.password)).encode()).decode()
                if auth != wanted:
                    answer(conn, "401 Unauthorized", ['WWW-Authenticate: Basic realm="media"'])
                    return
            elif args.auth == "ntlm" and ntlm_step < 2:
                if not auth.startswith("NTLM "):
                    answer(conn, "401 Unauthorized", ["WWW-Authenticate: NTLM"])
                    continue
                message = base64.b64decode(auth[5:])
                if message[8] == 1:
                    challenge = (b"NTLMSSP\0" + struct.pack("<IHHII", 2, 0, 0, 40, 0x00008201)
                                 + bytes(range(1, 9)) + b"\0" * 16)
                    answer(conn, "401 Unauthorized",
                           ["WWW-Authenticate: NTLM " + base64.b64encode(challenge).decode()])
                    ntlm_step = 1
                    continue
                user_len, _, user_at = struct.unpack_from("<HHI", message, 36)
                if message[8] != 3 or message[user_at:user_at + user_len] != args.user.encode():
                    answer(conn, "401 Unauthorized", [])
                    return
                ntlm_step = 2
            pragmas = ",".join(v for k, v in
                               ((l.partition(":")[0].lower(), l.partition(":")[2]) for l in lines)
                               if k == "pragma")
            m = re.search(r"stream-offset=(\d+):(\d+)", pragmas)
            offset = (int(m.group(1)) << 32 | int(m.group(2))) if m else 0
            if offset == 0:
                start = 0
            elif offset >= len(header) and (offset - len(header)) % asf.packet_length == 0:
                start = (offset - len(header)) // asf.packet_length
            else:
                log(event="error", problem="stream offset %d is no packet start" % offset)
                answer(conn, "400 Bad Request")
                return
            stream(conn, start)
            return

    def stream(conn, start):
        features = '"broadcast,playlist"' if args.live else '"seekable,stridable"'
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/x-mms-framed\r\n"
                      "Server: Cougar/9.01.01.3814\r\nPragma: no-cache\r\n"
                      "Pragma: features=%s\r\nConnection: close\r\n\r\n" % features)
                     .encode("latin-1"))
        piece = args.header_piece or len(header)
        pieces = [header[i:i + piece] for i in range(0, len(header), piece)]
        for i, part in enumerate(pieces):
            flags = 0x01 | (0x0400 if i == 0 else 0) | (0x0800 if i == len(pieces) - 1 else 0)
            conn.sendall(chunk(0x4824, part, i, flags))
        log(event="start", packet=start)
        sent = 0
        for number in range(start, len(asf.packets)):
            packet = asf.packets[number]
            if args.live:
                packet = asf_source.shift_times(packet, LIVE_OFFSET_MS)
            conn.sendall(chunk(0x4424, asf_source.strip_padding(packet), number, 0x0001))
            sent += 1
            if args.drop_after and sent >= args.drop_after:
                with State.lock:
                    if not State.dropped:
                        State.dropped = True
                        log(event="drop", packet=number)
                        conn.shutdown(socket.SHUT_WR)
                        return
        if args.live:
            conn.settimeout(None)
            while conn.recv(4096):
                pass
            return
        conn.sendall(struct.pack("<HHI", 0x4524, 4, 0))

    def handle(conn):
        serve(conn)
        asf_source.close_gently(conn)

    asf_source.serve_forever(args.port, handle)


if __name__ == "__main__":
    main()
