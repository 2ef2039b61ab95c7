#!/usr/bin/env python3
"""A SOCKS4 / SOCKS4A proxy for tests that checks every byte of the request.

No Debian SOCKS server takes SOCKS4A requests (dante connects to 0.0.0.1), so this one stands
in. It reads the request field by field and refuses (reply status 91) anything that is not
exactly what a correct client sends:

  SOCKS4:  04 01 <port:2> <ipv4:4> <user id> 00
  SOCKS4A: 04 01 <port:2> 00 00 00 01 <user id> 00 <host name> 00

The user id must equal --expect-user. Host names are resolved only from the --host table
(never through DNS), and connections go only to 127.0.0.0/8. A granted request is answered
with 00 5A <port> <address> and then relayed both ways. One line per request goes to --log:

  SOCKS4A user=<user> host=<name> port=<port>
  SOCKS4 user=<user> ip=<a.b.c.d> port=<port>
  REJECT <reason>
"""

import argparse
import socket
import struct
import sys
import threading

MAX_FIELD = 255


class Refused(Exception):
    pass


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise Refused("client closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_text(conn, what):
    """Bytes up to a NUL, one at a time so that nothing after the request is consumed."""
    data = b""
    while True:
        byte = read_exact(conn, 1)
        if byte == b"\0":
            return data
        data += byte
        if len(data) > MAX_FIELD:
            raise Refused("%s longer than %d bytes" % (what, MAX_FIELD))


def relay(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server:
    def __init__(self, args):
        self.hosts = {}
        for entry in args.host:
            name, _, address = entry.partition("=")
            self.hosts[name] = address
        self.expect_user = args.expect_user.encode()
        self.log_file = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()

    def log(self, line):
        with self.lock:
            self.log_file.write(line + "\n")

    def handle(self, conn):
        try:
            head = read_exact(conn, 8)
            version, command = head[0], head[1]
            port = struct.unpack(">H", head[2:4])[0]
            address = head[4:8]
            if version != 4:
                raise Refused("version %d, not 4" % version)
            if command != 1:
                raise Refused("command %d, not 1 (CONNECT)" % command)
            user = read_text(conn, "user id")
            if user != self.expect_user:
                raise Refused("user id %r, expected %r" % (user, self.expect_user))
            if address[:3] == b"\0\0\0" and address[3] != 0:
                if address != b"\0\0\0\1":
                    raise Refused("4A address %s, expected 0.0.0.1" % socket.inet_ntoa(address))
                host = read_text(conn, "host name").decode("latin-1")
                if not host:
                    raise Refused("empty host name")
                if host not in self.hosts:
                    raise Refused("unknown host %s" % host)
                target = self.hosts[host]
                self.log("SOCKS4A user=%s host=%s port=%d" % (user.decode("latin-1"), host, port))
            else:
                target = socket.inet_ntoa(address)
                self.log("SOCKS4 user=%s ip=%s port=%d" % (user.decode("latin-1"), target, port))
            if not target.startswith("127."):
                raise Refused("target %s is not on this machine" % target)
            try:
                upstream = socket.create_connection((target, port), timeout=10)
            except OSError as error:
                raise Refused("cannot connect to %s:%d: %s" % (target, port, error))
            upstream.settimeout(None)
            conn.sendall(b"\0\x5a" + struct.pack(">H", port) + socket.inet_aton(target))
            back = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
            back.start()
            relay(conn, upstream)
            back.join()
            upstream.close()
        except Refused as refusal:
            self.log("REJECT %s" % refusal)
            try:
                conn.sendall(b"\0\x5b\0\0\0\0\0\0")
            except OSError:
                pass
        except OSError as error:
            self.log("REJECT socket error %s" % error)
        finally:
            conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--host", action="append", default=[], help="name=a.b.c.d")
    parser.add_argument("--expect-user", default="")
    args = parser.parse_args()
    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=server.handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
