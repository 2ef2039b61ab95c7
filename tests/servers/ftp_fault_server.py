#!/usr/bin/env python3
"""An FTP server that misbehaves on request, for the FTP client tests.

    python3 ftp_fault_server.py --port N --root DIR --log FILE [faults...]

Listens on 127.0.0.1 only. Serves the files under --root (nothing outside it) read-only, in
passive (PASV) and active (PORT) mode, with REST. Accepts any user and password unless
--user/--password are given. Every command line is appended to --log as
"<session> <command>" ("PASS ******" for passwords), and every data transfer as
"<session> DATA <path> from=<offset> sent=<bytes> <how>", so that tests can check what the
client asked for.

Faults:
  --greeting multiline   a greeting of several lines, one without a code
  --user-reply CODE      answer USER with CODE (421, 530, 500, ...) instead of 331
  --rest refuse          answer every REST with 502 (a server without REST)
  --size refuse          answer every SIZE with 502 (a server without SIZE)
  --rest 501-ascii       answer REST with a non-zero marker by 501 in ASCII mode (350 in
                         binary mode), as servers do that only restart binary transfers
  --rest 501-always      answer every REST with a non-zero marker by 501 (the transfer then
                         starts at 0)
  --retr-slash-550       answer RETR of a path beginning with "/" by 550 (the same path
                         without the "/" works)
  --query-slash-550      the same for SIZE and MDTM
  --drop-after BYTES     close the data connection after BYTES bytes of a transfer (only for
                         the first --drop-count transfers, default 1) and answer 426
  --size-differs-after K from the (K+1)-th login on, SIZE answers one byte more than the
                         file has
  --pasv-host A,B,C,D    the address written into 227 replies (the client must ignore it;
                         use a loopback address nobody listens on)
  --completion-lines N   the 226 after a transfer has N lines (multi-line reply)
  --rate KBPS            send at most KBPS KiB per second on data connections
"""

import argparse
import os
import socket
import threading
import time

BLOCK = 65536


class Server:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.log_file = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()
        self.sessions = 0
        self.logins = 0
        self.drops_left = args.drop_count

    def log(self, text):
        with self.lock:
            self.log_file.write(text + "\n")

    def next_session(self):
        with self.lock:
            self.sessions += 1
            return self.sessions

    def next_login(self):
        with self.lock:
            self.logins += 1
            return self.logins

    def take_drop(self):
        with self.lock:
            if self.args.drop_after is None or self.drops_left <= 0:
                return None
            self.drops_left -= 1
            return self.args.drop_after

    def resolve(self, path):
        """The file a path names under the root, or None (nothing outside the root)."""
        relative = path.lstrip("/")
        full = os.path.realpath(os.path.join(self.root, relative))
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        return full if os.path.isfile(full) else None


class Session:
    def __init__(self, server, conn):
        self.server = server
        self.args = server.args
        self.conn = conn
        self.number = server.next_session()
        self.reader = conn.makefile("rb")
        self.binary = False
        self.rest = 0
        self.pasv = None
        self.data = None
        self.port_target = None
        self.logged_in = False
        self.user = ""
        self.login_number = 0

    def reply(self, text):
        self.conn.sendall((text + "\r\n").encode("utf-8", "surrogateescape"))

    def greeting(self):
        if self.args.greeting == "multiline":
            self.reply("220-Welcome to the fault server.")
            self.reply("   This line carries no code at all.")
            self.reply("220-Still greeting.")
            self.reply("220 Ready.")
        else:
            self.reply("220 Fault server ready.")

    def run(self):
        try:
            self.greeting()
            while True:
                raw = self.reader.readline()
                if not raw:
                    break
                line = raw.decode("utf-8", "surrogateescape").rstrip("\r\n")
                verb, _, argument = line.partition(" ")
                verb = verb.upper()
                shown = "PASS ******" if verb == "PASS" else line
                self.server.log("%d %s" % (self.number, shown))
                if not self.command(verb, argument):
                    break
        except OSError:
            pass
        finally:
            self.close_data()
            try:
                self.conn.close()
            except OSError:
                pass

    def close_data(self):
        for sock in (self.data, self.pasv):
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass
        self.data = None
        self.pasv = None

    def command(self, verb, argument):
        args = self.args
        if verb == "USER":
            if args.user_reply:
                self.reply("%d Refused by the fault server." % args.user_reply)
                return args.user_reply != 421
            self.user = argument
            self.login_number = self.server.next_login()
            self.reply("331 Password required for %s." % argument)
        elif verb == "PASS":
            if args.user is not None and (self.user != args.user or argument != args.password):
                self.reply("530 Login incorrect.")
            else:
                self.logged_in = True
                self.reply("230 Logged in.")
        elif not self.logged_in and verb not in ("QUIT",):
            self.reply("530 Please login with USER and PASS.")
        elif verb == "TYPE":
            self.binary = argument.upper().startswith("I")
            self.reply("200 Type set to %s." % ("I" if self.binary else "A"))
        elif verb == "REST":
            self.command_rest(argument)
        elif verb in ("SIZE", "MDTM") and args.query_slash_550 and argument.startswith("/"):
            self.reply("550 Paths beginning with / are not served here.")
        elif verb == "SIZE" and args.size == "refuse":
            self.reply("502 SIZE not implemented.")
        elif verb == "SIZE":
            path = self.server.resolve(argument)
            if path is None:
                self.reply("550 No such file.")
            else:
                size = os.path.getsize(path)
                after = args.size_differs_after
                if after is not None and self.login_number > after:
                    size += 1
                self.reply("213 %d" % size)
        elif verb == "MDTM":
            path = self.server.resolve(argument)
            if path is None:
                self.reply("550 No such file.")
            else:
                stamp = time.gmtime(os.path.getmtime(path))
                self.reply("213 " + time.strftime("%Y%m%d%H%M%S", stamp))
        elif verb == "PASV":
            self.close_data()
            self.pasv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.pasv.bind(("127.0.0.1", 0))
            self.pasv.listen(1)
            port = self.pasv.getsockname()[1]
            host = args.pasv_host or "127,0,0,1"
            self.reply("227 Entering Passive Mode (%s,%d,%d)." % (host, port >> 8, port & 255))
        elif verb == "PORT":
            numbers = argument.split(",")
            if len(numbers) != 6:
                self.reply("501 Bad PORT.")
            else:
                address = ".".join(numbers[:4])
                if address != "127.0.0.1":
                    self.reply("504 Only loopback data connections here.")
                else:
                    self.close_data()
                    self.port_target = (address, int(numbers[4]) * 256 + int(numbers[5]))
                    self.reply("200 PORT command successful.")
        elif verb == "RETR":
            self.command_retr(argument)
        elif verb == "NOOP":
            self.reply("200 NOOP ok.")
        elif verb == "QUIT":
            self.reply("221 Bye.")
            return False
        else:
            self.reply("502 Command not implemented.")
        return True

    def command_rest(self, argument):
        mode = self.args.rest
        try:
            marker = int(argument)
        except ValueError:
            self.reply("501 Bad restart marker.")
            return
        if mode == "refuse":
            self.reply("502 REST not implemented.")
            return
        if marker != 0 and (mode == "501-always" or (mode == "501-ascii" and not self.binary)):
            self.rest = 0
            self.reply("501 Restart marker not accepted.")
            return
        self.rest = marker
        self.reply("350 Restarting at %d." % marker)

    def open_data(self):
        if self.data is not None:
            return self.data
        if self.pasv is not None:
            self.pasv.settimeout(10)
            try:
                self.data, _ = self.pasv.accept()
            except OSError:
                return None
            return self.data
        if self.port_target is not None:
            try:
                self.data = socket.create_connection(self.port_target, timeout=10)
            except OSError:
                return None
            return self.data
        return None

    def command_retr(self, argument):
        args = self.args
        offset = self.rest
        self.rest = 0
        if args.retr_slash_550 and argument.startswith("/"):
            self.reply("550 Paths beginning with / are not served here.")
            return
        path = self.server.resolve(argument)
        if path is None:
            self.reply("550 No such file.")
            return
        data = self.open_data()
        if data is None:
            self.reply("425 Cannot open data connection.")
            return
        self.reply("150 Opening BINARY mode data connection for %s." % argument)
        limit = self.server.take_drop()
        sent = 0
        how = "complete"
        try:
            with open(path, "rb") as source:
                source.seek(offset)
                while True:
                    want = BLOCK
                    if limit is not None:
                        want = min(want, limit - sent)
                        if want <= 0:
                            how = "dropped"
                            break
                    block = source.read(want)
                    if not block:
                        break
                    data.sendall(block)
                    sent += len(block)
                    if args.rate:
                        time.sleep(len(block) / (args.rate * 1024.0))
        except OSError:
            how = "aborted"
        self.server.log("%d DATA %s from=%d sent=%d %s" % (self.number, argument, offset, sent,
                                                           how))
        self.port_target = None
        self.close_data()
        if how != "complete":
            self.reply("426 Connection closed; transfer aborted.")
        elif args.completion_lines > 1:
            for _ in range(args.completion_lines - 1):
                self.reply("226-Transfer statistics follow.")
            self.reply("226 Transfer complete.")
        else:
            self.reply("226 Transfer complete.")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--greeting", default="plain")
    parser.add_argument("--user-reply", type=int, default=0)
    parser.add_argument("--rest", default="accept")
    parser.add_argument("--size", default="answer")
    parser.add_argument("--retr-slash-550", action="store_true")
    parser.add_argument("--query-slash-550", action="store_true")
    parser.add_argument("--drop-after", type=int)
    parser.add_argument("--drop-count", type=int, default=1)
    parser.add_argument("--size-differs-after", type=int)
    parser.add_argument("--pasv-host")
    parser.add_argument("--completion-lines", type=int, default=1)
    parser.add_argument("--rate", type=float, default=0)
    args = parser.parse_args()

    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print("READY %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=Session(server, conn).run, daemon=True).start()


if __name__ == "__main__":
    main()
