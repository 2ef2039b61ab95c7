#!/usr/bin/env python3
"""Writes the starting inputs of one fuzz target:  make_seeds.py NAME FOLDER

Seeds are built here rather than committed: texts like those the test suites use, the resources
of the repository (language files, the default tree) and, for the media targets, a short ASF file
that ffmpeg makes (skipped when ffmpeg is missing) framed the way the test servers send it.
Files already in FOLDER are kept; the script only adds what is missing."""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))


def crlf(*lines):
    return ("\r\n".join(lines) + "\r\n").encode()


HTTP_HEADERS = [
    crlf("HTTP/1.1 200 OK", "Content-Length: 1048576", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT",
         "Set-Cookie: id=a3fWa; Path=/", ""),
    crlf("HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-1048575/1048576",
         "Content-Length: 1048476", ""),
    crlf("HTTP/1.1 302 Found", "Location: ../../up/other.zip?x=1", "Set-Cookie: a=1",
         "Set-Cookie: b=2;", ""),
    crlf("HTTP/1.0 301 Moved", "Location: //mirror.example/file.bin", ""),
    crlf("HTTP/1.1 302 Found", "location: ftp://127.0.0.1/pub/a.iso", ""),
    crlf("HTTP/1.1 200 OK", "Transfer-Encoding: chunked",
         "Content-Disposition: attachment; filename*=UTF-8''na%C3%AFve%20file.txt; filename=\"a;b.txt\"",
         ""),
    crlf("HTTP/1.1 503 Service Unavailable", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", ""),
    crlf("HTTP/1.1 429 Too Many", "Retry-After: 120", ""),
    crlf("HTTP/1.1 200 OK", "Content-Type: video/x-ms-wvx", "Content-Length: 0", ""),
    crlf("HTTP/1.1 200 OK", "Content-Disposition: inline; filename=\"../../etc/passwd\"",
         "Content-Length: 99999999999999999999", ""),
]
HTTP_URLS = [b"http://127.0.0.1:8080/dir/sub/file.zip?q=1", b"https://[::1]:8443/a/b/",
             b"http://user:pw@host/x", b"HTTP://h"]

URLS = [b"http://127.0.0.1:8080/dir/file%20name.zip?x=1&y=2", b"ftp://user:pa%40ss@[::1]:2121/pub/",
        b"https://h/%E4%B8%AD%E6%96%87.txt", b"http://h/%D6%D0%CE%C4.rar", b"mms://h/a.asf",
        b"rtsp://h:554/x.rm", b"http://:pw@h/", b"http://h/..", b"http://h/a/%2e%2e",
        b"http://h/\xe4\xb8\xad file", b"x://", b"http://h:99999999999/"]

CHUNKED = [b"5\r\nhello\r\n0\r\n\r\n", b"1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
           b"ffffffffffffffff\r\nx", b"3\nabc\n0\n\n", b"0000000000000000001\r\nz\r\n0\r\n"]

FTP = [b"220-Welcome\r\n220-to the server\r\n220 ready\r\n", b"331 Password required\r\n",
       b"227 Entering Passive Mode (127,0,0,1,156,64).\r\n",
       b"229 Entering Extended Passive Mode (|||40000|)\r\n", b"213 20231105123456.123\r\n",
       b"213 1048576\r\n", b"226 Transfer complete\r\n150 Opening\r\n", b"426 aborted\r\n226 ok\r\n",
       b"350 Restarting at 100\r\n", b"200-a\r\nb\r\n200 end\r\n", b"550 No such file\r\n"]

RTSP = [crlf("RTSP/1.0 200 OK", "CSeq: 1", "Server: WMServer/9.1.1.3814",
             "Session: 1234567890;timeout=60", "Content-Base: rtsp://127.0.0.1/x/", ""),
        crlf("RTSP/1.0 401 Unauthorized", "CSeq: 2",
             'WWW-Authenticate: RN5 realm="RealServer", nonce="0123456789abcdef"', ""),
        crlf("RTSP/1.0 200 OK", "CSeq: 3", "Content-Length: 10", "RealChallenge1: 12345", "")]

SDP = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\na=Title:buffer;\"VGl0bGU=\"\r\n"
       b"a=StreamCount:integer;2\r\na=LiveStream:integer;0\r\n"
       b"m=audio 0 RTP/AVP 101\r\na=control:streamid=0\r\na=MaxPacketSize:integer;640\r\n"
       b"a=MaxBitRate:integer;64000\r\na=Preroll:integer;2000\r\na=length:npt=12.5\r\n"
       b"a=StreamName:string;\"Audio Stream\"\r\na=mimetype:string;\"audio/x-pn-realaudio\"\r\n"
       b"a=OpaqueData:buffer;\"LnJh/QAF\"\r\n"
       b"a=ASMRuleBook:string;\"#$Bandwidth < 67959,TimestampDelivery=T;#$Bandwidth >= 67959,"
       b"AverageBandwidth=67959;\"\r\n"
       b"m=video 0 RTP/AVP 101\r\na=control:streamid=1\r\na=AvgPacketSize:integer;500\r\n"
       b"a=MaxBitRate:integer;200000\r\na=ASMRuleBook:string;\"marker=0;marker=1;\"\r\n")

RULE_BOOKS = [b"#$Bandwidth>=5&1<=2,a=b;", b"#($Bandwidth < 20000) && ($OldPNMPlayer),x=1;",
              b"marker=0;marker=1;", b"#$Bandwidth < 67959,TimestampDelivery=T;#$Bandwidth >= 67959;"]


def xml_seeds():
    option = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- settings -->\r\n<Option>\r\n"
              b"<Item name=\"Max Jobs\" value=\"5\"/>\r\n<Item name='Save Path'>/home/a &amp; b</Item>\r\n"
              b"<Group><Sub x=\"&#x4e2d;&lt;\"><![CDATA[raw <text>]]></Sub></Group>\r\n</Option>\r\n")
    return [b"value\0" + option, b"a&b\"<\0<root a=1 b><c/></root>", b"\0<a><b></a>"]


def language_seeds():
    folder = os.path.join(ROOT, "resources", "language")
    seeds = [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))]
    seeds.append(b"[Message String]\r\nM1000=Hello\r\n[T1001]\r\nkey = value ; comment\r\n")
    return seeds


def proxy_record(title, server, port, kind, auth, user, password, protocol=0):
    def text(value, size):
        return value.encode()[:size - 1].ljust(size, b"\0")
    return (text(title, 260) + text(server, 260) + struct.pack("<iii", port, kind, auth) +
            text(user, 100) + text(password, 100) + struct.pack("<i", protocol))


def proxy_seeds():
    text = (b"127.0.0.1:3128:HTTP:squid:0:::0\n127.0.0.1:1080:SOCKS5:dante:1:alice:s%3Acret:0\n"
            b"# comment\n\n10.0.0.1:8080:1\n")
    records = proxy_record("squid", "127.0.0.1", 3128, 0, 0, "", "") + \
        proxy_record("socks", "::1", 1080, 4, 1, "alice", "secret", 1)
    return [b"\0\0" + text, b"\1\3" + text.replace(b":", b","), b"\0\0" + records]


def mirror_seeds():
    def record(addresses):
        text = b"".join(a + b"\0" for a in addresses)
        return struct.pack("<i", len(addresses)) + text.ljust(2044, b"\0")
    one = record([b"http://127.0.0.1/a.zip", b"ftp://127.0.0.1/a.zip"])
    return [struct.pack("<ii", 1, 2) + one, struct.pack("<ii", 2, 5) + one + record([b"x"] * 3)]


def instance_seeds():
    def frame(message, flags, payload):
        return b"KXIF" + struct.pack("<III", message, flags, len(payload)) + payload
    command_line = b"\0".join([b"http://127.0.0.1/a.zip", b"comment", b"http://ref/", b"/tmp",
                               b"a.zip", b"4", b"3"])
    return [frame(6034, 0, command_line), frame(6031, 1, b"Cookie: a=1\nUser-Agent: x\n"),
            frame(6029, 0, b"") + frame(1, 0, b""), command_line]


def native_seeds():
    def frame(json):
        return struct.pack("<I", len(json)) + json
    messages = [b'{"type":"hello"}',
                b'{"type":"addUrl","url":"http://127.0.0.1/a.zip","info":"A","docUrl":"http://p/"}',
                b'{"type":"addUrlList","items":["http://h/1","http://h/2",{"url":"x"}]}',
                b'{"type":"beforeDownload","url":"http://h/a.exe","referrer":"","cookie":"a=1",'
                b'"userAgent":"Mozilla\\u0020x"}',
                b'[1,-2.5e3,true,false,null,"\\ud83d\\ude00"]']
    return [b"\3" + b"".join(frame(m) for m in messages), b"\0" + messages[1]]


def tree_seeds():
    return [open(os.path.join(ROOT, "resources", "default.tre"), "rb").read()]


TASK_OFFSETS = {"id": 0, "block": 4, "url": 32, "category": 1568, "save": 1572, "name": 2084,
                "split": 2596, "total": 3256, "done": 3264, "state": 3332, "count": 3336,
                "start": 3344, "end": 4368, "unknown": 5936}


def task_record(total, starts, ends, split, state=4, unknown=0, block=512000):
    r = bytearray(6128)
    o = TASK_OFFSETS
    struct.pack_into("<ii", r, o["id"], 7, block)
    r[o["url"]:o["url"] + 22] = b"http://127.0.0.1/a.bin"
    struct.pack_into("<i", r, o["category"], -1000)
    r[o["save"]:o["save"] + 4] = b"/tmp"
    r[o["name"]:o["name"] + 5] = b"a.bin"
    struct.pack_into("<i", r, o["split"], split)
    struct.pack_into("<qq", r, o["total"], total, sum(e - s for s, e in zip(starts, ends)))
    struct.pack_into("<ii", r, o["state"], state, len(starts))
    for i, (s, e) in enumerate(zip(starts, ends)):
        struct.pack_into("<q", r, o["start"] + 8 * i, s)
        struct.pack_into("<q", r, o["end"] + 8 * i, e)
    struct.pack_into("<i", r, o["unknown"], unknown)
    return bytes(r)


def task_seeds():
    tail = struct.pack("<qBi", 10485760, 0, 100) + bytes(range(0, 250, 7)) * 4
    return [task_record(10485760, [0, 2621440, 5242880, 7864320],
                        [2621440, 5242880, 7864320, 10485760], 4) + tail,
            task_record(0, [0], [0], 1, state=1, unknown=1) + tail,
            task_record(1 << 62, [1 << 61, 0], [1 << 62, 1 << 61], 2, block=-1) +
            struct.pack("<qBi", (1 << 62) - 1, 1, 2147483647) + b"\xf0\x10\x80\x7f" * 20]


def asf_file():
    """A short ASF file that ffmpeg makes, cached beside the seeds; None without ffmpeg."""
    cache = os.path.join(os.environ.get("KESTRIX_FUZZ_BUILD", os.path.join(ROOT, "build-fuzz")),
                         "seeds", "clip.asf")
    if not os.path.exists(cache):
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "clip.asf")
            try:
                subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=5", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=22050", "-t", "1", "-c:v", "wmv2",
                                "-b:v", "20k", "-c:a", "wmav2", "-b:a", "32k", "-packet_size",
                                "400", out], check=True)
            except (OSError, subprocess.CalledProcessError):
                return None
            os.replace(out, cache)
    import asf_source
    return asf_source.AsfFile(cache)


def real_media_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "clip.rm")
        try:
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "rv10", "-b:v", "20k",
                            out], check=True)
        except (OSError, subprocess.CalledProcessError):
            return []
        return [open(out, "rb").read()[:65536]]


def asf_seeds(name):
    asf = asf_file()
    if asf is None:
        return []
    import asf_source
    packets = [asf_source.strip_padding(p) for p in asf.packets[:4]]
    if name == "asf_header_fuzz":
        return [bytes(asf.header), asf.live_header()]
    if name == "asf_packet_fuzz":
        return [struct.pack("<H", asf.packet_length) + p for p in asf.packets[:3] + packets[:2]]
    if name == "media_fixer_fuzz":
        whole = bytes(asf.header) + b"".join(asf.packets)
        return [whole[:65536], whole[:len(asf.header) + 3 * asf.packet_length + 100]] + \
            real_media_seeds()
    if name == "mms_tcp_fuzz":
        import mms_tcp_server as mms
        texts = mms.utf16z("9.1.1.3862") * 2 + mms.utf16z("") * 2
        body = bytearray(64)
        struct.pack_into("<II", body, 0, 7, 0)
        struct.pack_into("<I", body, 12, 0x01000000)
        header = bytes(asf.header)
        replies = (mms.command(0x01, 0, 0, b"\0" * 48 + texts) + mms.command(0x02) +
                   mms.command(0x06, 0, 0, bytes(body)) + mms.command(0x11, 0, 0, b"\0" * 8) +
                   struct.pack("<IBBH", 0, 0x02, 0x0C, len(header) + 8) + header +
                   mms.command(0x1B) +
                   b"".join(struct.pack("<IBBH", n, 0x04, 0, len(p) + 8) + p
                            for n, p in enumerate(packets)) + mms.command(0x1E))
        return [replies, replies[:600]]
    if name == "mmsh_fuzz":
        import mms_http_server as mmsh
        head = crlf("HTTP/1.1 200 OK", "Content-Type: application/x-mms-framed",
                    "Server: Cougar/9.01.01.3814", "Pragma: no-cache",
                    'Pragma: features="seekable,stridable"', "Connection: close", "")
        body = mmsh.chunk(0x4824, bytes(asf.header), 0, 0x0C01) + b"".join(
            mmsh.chunk(0x4424, p, n, 1) for n, p in enumerate(packets)) + \
            struct.pack("<HHI", 0x4524, 4, 0)
        answer = head + body
        return [answer + b"\n@@\n" + answer, answer]
    return []


def rtsp_session_seeds():
    options = crlf("RTSP/1.0 200 OK", "CSeq: 1", "Server: RealServer Version 9.0",
                   "RealChallenge1: 0123456789abcdef0123456789abcdef", "Public: OPTIONS, DESCRIBE", "")
    describe = crlf("RTSP/1.0 200 OK", "CSeq: 2", "Content-Type: application/sdp",
                    "Content-Base: rtsp://127.0.0.1/clip.rm/", "Content-Length: %d" % len(SDP), "") + SDP
    setup = crlf("RTSP/1.0 200 OK", "CSeq: 3", "Session: 9876;timeout=80",
                 "Transport: x-real-rdt/tcp;interleaved=0", "")
    play = crlf("RTSP/1.0 200 OK", "CSeq: 5", "Session: 9876", "RTP-Info: url=x;seq=0;rtptime=0", "")
    frames = b"$\0\0\x10" + bytes(16) + b"$\0\0\x08" + bytes(8)
    wm = crlf("RTSP/1.0 200 OK", "CSeq: 1", "Server: WMServer/9.1.1.3814", "")
    return [options + describe + setup + setup.replace(b"CSeq: 3", b"CSeq: 4") + play + frames, wm]


def seeds(name):
    table = {
        "http_response_fuzz": lambda: [u + b"\n" + h for u in HTTP_URLS for h in HTTP_HEADERS],
        "chunk_decoder_fuzz": lambda: [b"\3\5" + c for c in CHUNKED],
        "ftp_reply_fuzz": lambda: [b"\5" + f for f in FTP],
        "url_fuzz": lambda: URLS,
        "xml_document_fuzz": xml_seeds,
        "language_file_fuzz": language_seeds,
        "category_tree_fuzz": tree_seeds,
        "task_record_fuzz": task_seeds,
        "proxy_list_fuzz": proxy_seeds,
        "mirror_file_fuzz": mirror_seeds,
        "instance_channel_fuzz": instance_seeds,
        "native_message_fuzz": native_seeds,
        "rtsp_response_fuzz": lambda: RTSP,
        "rtsp_session_fuzz": rtsp_session_seeds,
        "description_fuzz": lambda: [SDP],
        "rule_book_fuzz": lambda: RULE_BOOKS,
        "interleaved_fuzz": lambda: [b"\4\x20" + b"$\0\0\x04abcd" + RTSP[0] + b"$\1\0\x02xy"],
    }
    if name in table:
        return table[name]()
    return asf_seeds(name)


def main():
    name, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for data in seeds(name):
        path = os.path.join(folder, hashlib.sha1(data).hexdigest())
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
