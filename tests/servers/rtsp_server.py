#!/usr/bin/env python3
"""RTSP test server (Real flavour) for Kestrix's RTSP client.

Serves the packets of a RealMedia file (made by ffmpeg at test time) the way a Real server
does: OPTIONS, DESCRIBE with an SDP of typed attributes, SETUP per stream over x-pn-tng/tcp,
SET_PARAMETER Subscribe, PLAY with npt ranges (from the first packet at or after the time),
packets interleaved on the RTSP connection and one end-of-stream packet per stream.

Paths: any path serves the media, except "*.smil" (a stream whose only content is a SMIL
document pointing at --smil-src) and "/moved*" (a DESCRIBE answer with a Location).
Switches: --live, --drop-after N (close after N packets, the first --drop-times PLAYs),
--auth basic|ntlm|rn5 with --user/--password (and --rn5-client-text), --alert (a server
request with an Alert before the packets). Each request line goes to stdout, flushed.
"""

import argparse
import base64
import hashlib
import os
import socket
import struct
import sys
import threading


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
                      "a=AvgBitRate:integer;%d" % s["avgbr"],
                      "a=MaxBitRate:integer;%d" % s["maxbr"],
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
        self.media = Media(args.media, args.live)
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
        text = "RTSP/1.0 %s\r\nCSeq: %s\r\nServer: RealServer Version 9.0.2.794 (linux-2.2-libc6-i586-server)\r\n" % (code, cseq)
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
                self.reply(cseq, headers=["ETag: etag-1234", "Content-Type: application/sdp"], body=media.sdp().encode())
            elif method in ("SETUP",):
                self.reply(cseq, headers=["Session: etag-1234;timeout=80", "Transport: x-pn-tng/tcp;mode=play"])
            elif method == "SET_PARAMETER":
                self.reply(cseq)
            elif method == "PLAY":
                rng = headers.get("range", "npt=0-")
                start = float(rng.split("=", 1)[1].split("-", 1)[0] or "0")
                self.reply(cseq, headers=["Range: " + rng, "RTP-Info: url=" + url])
                with self.server.lock:
                    self.server.plays += 1
                    drop = self.args.drop_after if self.server.plays <= self.args.drop_times else 0
                self.playing = threading.Thread(target=self.play, args=(int(round(start * 1000)), drop), daemon=True)
                self.playing.start()
            elif method == "TEARDOWN":
                self.stop.set()
                self.reply(cseq)
                return
            else:
                self.reply(cseq, "405 Method Not Allowed")

    def play(self, start_ms, drop):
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
            for num in sorted(media.streams):
                self.send(end_packet(num))
            log("SENT %d packets from %d ms" % (sent, start_ms))
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--media", required=True)
    ap.add_argument("--live", action="store_true")
    ap.add_argument("--drop-after", type=int, default=0)
    ap.add_argument("--drop-times", type=int, default=1)
    ap.add_argument("--auth", choices=["none", "basic", "ntlm", "rn5"], default="none")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--rn5-client-text", default="")
    ap.add_argument("--alert", action="store_true")
    ap.add_argument("--smil-src", default="clip.rm")
    args = ap.parse_args()
    if args.auth == "none":
        args.auth = None
    Server(args).serve()


if __name__ == "__main__":
    main()
