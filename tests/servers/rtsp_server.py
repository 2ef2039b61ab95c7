#!/usr/bin/env python3
"""RTSP test server (Real and Windows Media flavours) for Kestrix's RTSP client.

With --flavour wm it serves an ASF file instead, as a Windows Media server does: the ASF header
in the SDP, SETUP of "audio" and "video", packets in RTP over the RTSP connection with their
padding stripped, an RTCP report on channel 1 now and then, and "End-of-Stream Reached" as a
server request at the end. A PLAY range names presentation time: packets are sent from the
first whose send time is at least the range start minus the preroll.

Serves the packets of a RealMedia file (made by ffmpeg at test time) the way a Real server
does: OPTIONS, DESCRIBE with an SDP of typed attributes, SETUP per stream over x-pn-tng/tcp,
SET_PARAMETER Subscribe, PLAY with npt ranges (from the first packet at or after the time),
packets interleaved on the RTSP connection and one end-of-stream packet per stream.

Paths: any path serves the media, except "*.smil" (a stream whose only content is a SMIL
document pointing at --smil-src) and "/moved*" (a DESCRIBE answer with a Location).
Switches: --live, --drop-after N (close after N packets, the first --drop-times PLAYs),
--auth basic|ntlm|rn5 with --user/--password (and --rn5-client-text), --alert (a server
request with an Alert before the packets), --stall-after N (after N packets the first
--stall-times PLAYs send nothing more, so that a test can stop a recording half-way; Real),
--pace-ms (a pause before each packet; Windows Media) and --session-timeout (seconds in the
Session answer to SETUP; Windows Media). Each request line goes to stdout, flushed.
"""

import argparse
import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time


def log(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_rm(path):
    data = open(path, "rb").read()
    pos = 0
    streams = {}
    packets = []
    props = {}
    while pos + 10 <= len(data):
        cid, size, _ver = struct.unpack(">4sIH", data[pos:pos + 10])
        body = data[pos + 10:pos + size]
        if cid == b"PROP":
            v = struct.unpack(">9IHH", body[:40])
            props = dict(max_br=v[0], avg_br=v[1], duration=v[5], preroll=v[6])
        elif cid == b"MDPR":
            num, maxbr, avgbr, maxps, avgps, start, preroll, dur = struct.unpack(">H7I", body[:30])
            p = 30
            nl = body[p]
            name = body[p + 1:p + 1 + nl].decode("latin-1")
            p += 1 + nl
            ml = body[p]
            mime = body[p + 1:p + 1 + ml].decode("latin-1")
            p += 1 + ml
            (tl,) = struct.unpack(">I", body[p:p + 4])
            tsd = body[p + 4:p + 4 + tl]
            streams[num] = dict(num=num, maxbr=maxbr, avgbr=avgbr, preroll=preroll,
                                duration=dur, name=name, mime=mime, data=tsd)
        elif cid == b"DATA":
            p = pos + 18
            end = pos + size if size > 18 else len(data)
            while p + 12 <= min(end, len(data)):
                ver, length, num, ts = struct.unpack(">HHHI", data[p:p + 10])
                if length < 12 or ver != 0:
                    break
                flags = data[p + 11]
                packets.append((num, ts, bool(flags & 2), data[p + 12:p + length]))
                p += length
            size = max(size, p - pos)
        if size < 10:
            break
        pos += size
    return props, streams, packets


class Media:
    def __init__(self, path, live):
        self.props, self.streams, self.packets = read_rm(path)
        self.live = live
        self.rate_divisor = 1
        for s in self.streams.values():
            sizes = [len(p[3]) for p in self.packets if p[0] == s["num"]]
            s["maxps"] = max(sizes) if sizes else 0
            s["avgps"] = sum(sizes) // len(sizes) if sizes else 0
            if s["maxbr"] == 0:
                total = sum(sizes) * 8
                secs = max(self.props.get("duration", 1000), 1) / 1000.0
                s["maxbr"] = s["avgbr"] = int(total / secs) or 1000

    def sdp(self):
        b64 = lambda b: base64.b64encode(b).decode()
        lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", 's="Kestrix test"', "i=\"clip\"",
                 "a=IsRealDataType:integer;1", "a=LiveStream:integer;%d" % (1 if self.live else 0),
                 'a=Title:buffer;"%s"' % b64(b"Test Title"),
                 'a=Author:buffer;"%s"' % b64(b"Kestrix"),
                 "a=StreamCount:integer;%d" % len(self.streams), "a=Flags:integer;2"]
        for num in sorted(self.streams):
            s = self.streams[num]
            video = s["mime"].startswith("video")
            lines += ["m=%s 0 RTP/AVP 101" % ("video" if video else "audio"),
                      "a=control:streamid=%d" % num,
                      "a=AvgPacketSize:integer;%d" % s["avgps"],
                      "a=MaxPacketSize:integer;%d" % s["maxps"],
                      "a=AvgBitRate:integer;%d" % (s["avgbr"] // self.rate_divisor),
                      "a=MaxBitRate:integer;%d" % (s["maxbr"] // self.rate_divisor),
                      "a=StartTime:integer;0",
                      "a=Preroll:integer;%d" % s["preroll"],
                      "a=StreamName:string;\"%s\"" % (s["name"] or ("Video Stream" if video else "Audio Stream")),
                      "a=mimetype:string;\"%s\"" % s["mime"],
                      'a=OpaqueData:buffer;"%s"' % b64(s["data"])]
            if not self.live:
                lines.append("a=length:npt=%.3f" % (s["duration"] / 1000.0))
            if video:
                lines.append('a=ASMRuleBook:string;"marker=0;"')
            else:
                lines.append('a=ASMRuleBook:string;"#$Bandwidth < 67959,TimestampDelivery=T;'
                             '#$Bandwidth >= 67959,AverageBandwidth=\\"67959\\";"')
        return "\r\n".join(lines) + "\r\n"


FILE_PROPERTIES = bytes.fromhex("A1DCAB8C47A9CF118EE400C00C205365")
STREAM_PROPERTIES = bytes.fromhex("9107DCB7B7A9CF118EE600C00C205365")
VIDEO_MEDIA = bytes.fromhex("C0EF19BC4D5BCF11A8FD00805F5C442B")


def asf_packet_fields(p):
    """Send time, key frame and (offset, size, value) of the padding and packet length fields."""
    pos = 1 + ((p[0] & 0x0F) if p[0] & 0x80 else 0)
    lt, pf = p[pos], p[pos + 1]
    pos += 2
    sizes = [0, 1, 2, 4]
    fmt = {1: "<B", 2: "<H", 4: "<I"}
    plen_size, seq_size, pad_size = sizes[(lt >> 5) & 3], sizes[(lt >> 1) & 3], sizes[(lt >> 3) & 3]
    plen_off = pos
    pos += plen_size + seq_size
    pad_off = pos
    padding = struct.unpack(fmt[pad_size], p[pad_off:pad_off + pad_size])[0] if pad_size else 0
    pos += pad_size
    (send,) = struct.unpack("<I", p[pos:pos + 4])
    payload = pos + 6 + (1 if lt & 1 else 0)
    key = bool(p[payload] & 0x80) if payload < len(p) else False
    return send, key, (pad_off, pad_size, padding), (plen_off, plen_size)


class AsfMedia:
    def __init__(self, path, live):
        data = bytearray(open(path, "rb").read())
        (hsize,) = struct.unpack("<Q", data[16:24])
        if len(data) < hsize + 50:
            raise SystemExit("%s: %d bytes, not an ASF file" % (path, len(data)))
        self.live = live
        self.preroll = 0
        self.streams = 0
        self.video = 0
        pos = 30
        while pos + 24 <= hsize:
            guid = bytes(data[pos:pos + 16])
            (size,) = struct.unpack("<Q", data[pos + 16:pos + 24])
            if guid == FILE_PROPERTIES:
                body = pos + 24
                (self.preroll,) = struct.unpack("<Q", data[body + 56:body + 64])
                (self.packet_length,) = struct.unpack("<I", data[body + 68:body + 72])
                if live:
                    data[body + 40:body + 56] = b"\0" * 16  # play and send duration
            elif guid == STREAM_PROPERTIES:
                self.streams += 1
                if bytes(data[pos + 24:pos + 40]) == VIDEO_MEDIA:
                    self.video += 1
            pos += max(size, 24)
        self.header = bytes(data[:hsize + 50])
        (count,) = struct.unpack("<Q", data[hsize + 40:hsize + 48])
        self.packets = []
        for i in range(count):
            p = bytes(data[hsize + 50 + i * self.packet_length:hsize + 50 + (i + 1) * self.packet_length])
            send, key, pad, plen = asf_packet_fields(p)
            self.packets.append((send, key, self.strip(p, pad, plen)))

    @staticmethod
    def strip(p, pad, plen):
        off, size, padding = pad
        if not size or not padding:
            return p
        q = bytearray(p[:len(p) - padding])
        q[off:off + size] = b"\0" * size
        if plen[1]:
            fmt = {1: "<B", 2: "<H", 4: "<I"}[plen[1]]
            q[plen[0]:plen[0] + plen[1]] = struct.pack(fmt, len(q))
        return bytes(q)

    def sdp(self):
        lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=clip",
                 "a=pgmpu:data:application/vnd.ms.wms-hdr.asfv1;base64," +
                 base64.b64encode(self.header).decode()]
        if self.streams - self.video:
            lines += ["m=audio 0 RTP/AVP 96", "a=control:audio"]
        if self.video:
            lines += ["m=video 0 RTP/AVP 96", "a=control:video"]
        return "\r\n".join(lines) + "\r\n"


def rtp_frame(seq, send, key, data, relative):
    rtp = struct.pack(">BBHII", 0x80, 0x60, seq & 0xFFFF, send, 0x4B455354)
    flags = 0x40 | (0x80 if key else 0) | (0x10 if relative else 0)
    extra = struct.pack(">I", 0) if relative else b""
    head = struct.pack(">BBH", flags, 0, 4 + len(extra) + len(data))
    body = rtp + head + extra + data
    return b"$\x00" + struct.pack(">H", len(body)) + body


def rtcp_frame():
    body = struct.pack(">BBHIIIIII", 0x80, 200, 6, 0x4B455354, 0, 0, 0, 0, 0)
    return b"$\x01" + struct.pack(">H", len(body)) + body


def smil_sdp():
    return ("v=0\r\na=StreamCount:integer;1\r\nm=data 0 RTP/AVP 101\r\na=control:streamid=0\r\n"
            "a=MaxPacketSize:integer;1400\r\na=mimetype:string;\"application/smil\"\r\n")


def tng_packet(stream, seq, ts, key, payload):
    head = struct.pack(">BHBIH", 0x40 | (stream << 1), seq & 0xFFFF, 0 if key else 1, ts, 0)
    body = head + payload
    return b"$\x00" + struct.pack(">H", len(body)) + body


def end_packet(stream):
    body = bytes([0x86 if stream else 0x82, 0xFF, 0x06, 0, 0, 0, 0])
    return b"$\x00" + struct.pack(">H", len(body)) + body


class Server:
    def __init__(self, args):
        self.args = args
        self.media = AsfMedia(args.media, args.live) if args.flavour == "wm" else Media(args.media, args.live)
        self.media.rate_divisor = args.rate_divisor
        self.plays = 0
        self.lock = threading.Lock()

    def serve(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.args.port))
        sock.listen(16)
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=Connection(self, conn).run, daemon=True).start()


class Connection:
    def __init__(self, server, conn):
        self.server = server
        self.args = server.args
        self.conn = conn
        self.wlock = threading.Lock()
        self.buf = b""
        self.playing = None
        self.stop = threading.Event()
        self.ntlm_stage = 0
        self.nonce = os.urandom(8).hex()
        self.smil = False

    def send(self, data):
        with self.wlock:
            self.conn.sendall(data)

    def reply(self, cseq, code="200 OK", headers=(), body=b""):
        server = "WMServer/9.1.1.3814" if self.args.flavour == "wm" else \
            "RealServer Version 9.0.2.794 (linux-2.2-libc6-i586-server)"
        text = "RTSP/1.0 %s\r\nCSeq: %s\r\nServer: %s\r\n" % (code, cseq, server)
        for h in headers:
            text += h + "\r\n"
        if body:
            text += "Content-length: %d\r\n" % len(body)
        self.send(text.encode() + b"\r\n" + body)

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        self.buf = self.buf[length:]
        return lines[0], headers

    def authorized(self, headers):
        auth = headers.get("authorization", "")
        kind = self.args.auth
        if kind == "basic":
            want = base64.b64encode(("%s:%s" % (self.args.user, self.args.password)).encode()).decode()
            return auth == "Basic " + want, ['WWW-Authenticate: Basic realm="test"']
        if kind == "rn5":
            realm = "KestrixTest"
            a1 = hashlib.md5(("%s:%s:%s" % (self.args.user, realm, self.args.password)).encode()).hexdigest()
            guid = auth.split('GUID="', 1)[1].split('"', 1)[0] if 'GUID="' in auth else ""
            resp = hashlib.md5((a1 + self.nonce + guid + self.args.rn5_client_text).encode()).hexdigest()
            ok = auth.startswith("RN5 ") and ('response="%s"' % resp) in auth and \
                ('username="%s"' % self.args.user) in auth
            return ok, ['WWW-Authenticate: RN5 realm="%s",nonce="%s"' % (realm, self.nonce)]
        if kind == "ntlm":
            if auth.startswith("NTLM "):
                msg = base64.b64decode(auth[5:])
                mtype = struct.unpack("<I", msg[8:12])[0] if len(msg) >= 12 else 0
                if mtype == 1:
                    challenge = b"NTLMSSP\x00" + struct.pack("<I", 2) + b"\x00" * 8 + \
                        struct.pack("<I", 0x00008201) + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\x00" * 16
                    return False, ["WWW-Authenticate: NTLM " + base64.b64encode(challenge).decode()]
                if mtype == 3 and len(msg) >= 64:
                    ulen, uoff = struct.unpack("<H", msg[36:38])[0], struct.unpack("<I", msg[40:44])[0]
                    lm_len, nt_len = struct.unpack("<H", msg[12:14])[0], struct.unpack("<H", msg[20:22])[0]
                    user = msg[uoff:uoff + ulen].decode("latin-1")
                    return user == self.args.user and lm_len == 24 and nt_len == 24, ["WWW-Authenticate: NTLM"]
            return False, ["WWW-Authenticate: NTLM"]
        return True, []

    def run(self):
        try:
            self.loop()
        except (OSError, ValueError):
            pass
        finally:
            self.stop.set()
            try:
                self.conn.close()
            except OSError:
                pass

    def loop(self):
        media = self.server.media
        while True:
            req = self.read_request()
            if req is None:
                return
            line, headers = req
            log(line + " | " + " | ".join("%s=%s" % kv for kv in sorted(headers.items())))
            cseq = headers.get("cseq", "0")
            method, url = line.split(" ")[0], line.split(" ")[1] if " " in line else ""
            path = url.split("/", 3)[3] if url.count("/") >= 3 else ""
            if method == "OPTIONS":
                self.reply(cseq, headers=["Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, SET_PARAMETER"])
            elif method == "DESCRIBE":
                if path.startswith("moved"):
                    self.reply(cseq, headers=["Location: rtsp://127.0.0.1:%d/clip.rm" % self.args.port, "ETag: m"],
                               body=b"v=0\r\n")
                    continue
                if path.endswith(".smil"):
                    self.smil = True
                    self.reply(cseq, headers=["ETag: smil-1", "Content-Type: application/sdp"], body=smil_sdp().encode())
                    continue
                ok, challenge = self.authorized(headers)
                if not ok:
                    self.reply(cseq, "401 Unauthorized", challenge)
                    continue
                self.reply(cseq, headers=["ETag: etag-1234", "Content-Type: application/sdp", "X-Playlist-Gen-Id: 7"],
                           body=media.sdp().encode())
            elif method in ("SETUP",):
                if self.args.flavour == "wm":
                    self.reply(cseq, headers=["Session: 1234567;timeout=%d" % self.args.session_timeout, "Transport: " + headers.get("transport", "")])
                else:
                    self.reply(cseq, headers=["Session: etag-1234;timeout=80", "Transport: x-pn-tng/tcp;mode=play"])
            elif method in ("SET_PARAMETER", "GET_PARAMETER"):
                self.reply(cseq)
            elif method == "PLAY":
                rng = headers.get("range", "npt=0-")
                start = float(rng.split("=", 1)[1].split("-", 1)[0] or "0")
                self.reply(cseq, headers=["Range: " + rng, "RTP-Info: url=" + url])
                with self.server.lock:
                    self.server.plays += 1
                    drop = self.args.drop_after if self.server.plays <= self.args.drop_times else 0
                    stall = self.args.stall_after if self.server.plays <= self.args.stall_times else 0
                self.playing = threading.Thread(target=self.play, args=(int(round(start * 1000)), drop, stall),
                                                daemon=True)
                self.playing.start()
            elif method == "TEARDOWN":
                self.stop.set()
                self.reply(cseq)
                return
            else:
                self.reply(cseq, "405 Method Not Allowed")

    def play(self, start_ms, drop, stall=0):
        media = self.server.media
        try:
            if self.args.alert:
                self.send(b"SET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\nAlert: 10 test alert\r\n\r\n")
            if self.smil:
                doc = ('<smil><head/><body><par><video src=\\"%s\\" region=\\"v\\"/></par></body></smil>'
                       % self.args.smil_src).encode()
                self.send(tng_packet(0, 0, 0, True, doc))
                self.send(end_packet(0))
                return
            if self.args.flavour == "wm":
                self.play_wm(start_ms, drop)
                return
            offset = 100000 if media.live else 0
            first = next((i for i, p in enumerate(media.packets) if p[1] >= start_ms), len(media.packets))
            sent = 0
            for seq, (num, ts, key, payload) in enumerate(media.packets[first:]):
                if self.stop.is_set():
                    return
                if drop and sent >= drop:
                    log("DROP after %d packets" % sent)
                    self.conn.shutdown(socket.SHUT_RDWR)
                    return
                self.send(tng_packet(num, seq, ts + offset, key, payload))
                sent += 1
                if stall and sent >= stall:
                    log("STALL after %d packets" % sent)
                    self.stop.wait()
                    return
            for num in sorted(media.streams):
                self.send(end_packet(num))
            log("SENT %d packets from %d ms" % (sent, start_ms))
        except OSError:
            pass


    def play_wm(self, start_ms, drop):
        media = self.server.media
        # A live stream's clock starts where the file's does: rebasing by a first send time of 0
        # keeps every presentation time.
        offset = 0
        want = start_ms - media.preroll
        first = next((i for i, p in enumerate(media.packets) if p[0] >= want), len(media.packets))
        sent = 0
        for seq, (send, key, data) in enumerate(media.packets[first:]):
            if self.stop.is_set():
                return
            if drop and sent >= drop:
                log("DROP after %d packets" % sent)
                self.conn.shutdown(socket.SHUT_RDWR)
                return
            if self.args.pace_ms:
                time.sleep(self.args.pace_ms / 1000.0)
            self.send(rtp_frame(seq, send + offset, key, data, seq % 2 == 1))
            if seq % 40 == 39:
                self.send(rtcp_frame())
            sent += 1
        notice = b"X-Notice: 2101 \"End-of-Stream Reached\"\r\n"
        self.send(b"SET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n"
                  b"Content-Type: application/x-wms-extension-cmd\r\nContent-Length: %d\r\n\r\n" % len(notice) + notice)
        log("SENT %d packets from %d ms" % (sent, start_ms))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--media", required=True)
    ap.add_argument("--live", action="store_true")
    ap.add_argument("--flavour", choices=["real", "wm"], default="real")
    ap.add_argument("--drop-after", type=int, default=0)
    ap.add_argument("--drop-times", type=int, default=1)
    ap.add_argument("--auth", choices=["none", "basic", "ntlm", "rn5"], default="none")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--rn5-client-text", default="")
    ap.add_argument("--alert", action="store_true")
    ap.add_argument("--stall-after", type=int, default=0)
    ap.add_argument("--pace-ms", type=int, default=0)
    ap.add_argument("--session-timeout", type=int, default=60)
    ap.add_argument("--stall-times", type=int, default=1)
    ap.add_argument("--smil-src", default="clip.rm")
    # Real flavour: announces the bit rates divided by this, so that the stream brings more
    # bytes per second than it said.
    ap.add_argument("--rate-divisor", type=int, default=1)
    args = ap.parse_args()
    if args.auth == "none":
        args.auth = None
    Server(args).serve()


if __name__ == "__main__":
    main()
