#!/usr/bin/python3
# A real FTP server for the download tool's tests, on 127.0.0.1 at an
# ephemeral port, for a bounded time.
#   ftp_peer.py ROOT PORTFILE SECONDS MODE [ARG]
# MODE: plain; drop BYTES (the data connection is cut after that many bytes
# of a file); nolist (MLSD refused: LIST only); size BYTES (every file is
# listed with that size, as a link lists its own length).
# User "mx274" with password "goodpass" reads ROOT.
# Hostile modes, a server of its own that takes any login and lists nothing
# of ROOT: endless-reply (a greeting of "220-" lines far past any bound),
# drip-reply (a "220-" line every 50 ms), endless-listing (64 MiB of lines
# that are no entry), many-entries N (N short entries), drip-listing (an
# entry every 50 ms). Each ends by itself so that a client without bounds
# fails rather than hangs.
import os
import socket
import stat
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer
import logging

root, port_file, seconds, mode = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
arg = int(sys.argv[5]) if len(sys.argv) > 5 else 0
logging.basicConfig(level=logging.ERROR)


def write_port(port):
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(port_file + ".tmp", port_file)


def feed(data):
    if mode == "endless-listing":
        chunk = b"x" * 1023 + b"\n"
        for _ in range(64 * 1024):
            data.sendall(chunk)
    elif mode == "many-entries":
        data.sendall(b"".join(b"type=file;size=1; f%d.bin\r\n" % i for i in range(arg)))
    elif mode == "drip-listing":
        for i in range(600):
            data.sendall(b"type=file;size=1; f%d.bin\r\n" % i)
            time.sleep(0.05)


def session(conn):
    def send(line):
        conn.sendall((line + "\r\n").encode())

    if mode == "endless-reply":
        for i in range(200000):
            send("220-welcome %d" % i)
        return
    if mode == "drip-reply":
        for i in range(600):
            send("220-welcome %d" % i)
            time.sleep(0.05)
        return
    send("220 ready")
    passive = None
    for raw in conn.makefile("rb"):
        verb = raw.decode("latin-1").strip().split(" ")[0].upper()
        if verb == "USER":
            send("331 password please")
        elif verb == "PASS":
            send("230 logged in")
        elif verb == "PASV":
            passive = socket.socket()
            passive.bind(("127.0.0.1", 0))
            passive.listen(1)
            p = passive.getsockname()[1]
            send("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (p >> 8, p & 255))
        elif verb in ("MLSD", "LIST") and passive is not None:
            send("150 listing")
            data, _ = passive.accept()
            passive.close()
            passive = None
            try:
                feed(data)
            except OSError:
                pass
            data.close()
            send("226 done")
        elif verb == "QUIT":
            send("221 bye")
            return
        else:
            send("502 not here")


def serve_hostile():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(5)
    listener.settimeout(0.2)
    write_port(listener.getsockname()[1])
    end = time.time() + seconds
    while time.time() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue

        def run(c=conn):
            try:
                session(c)
            except OSError:
                pass
            c.close()

        threading.Thread(target=run, daemon=True).start()


if mode in ("endless-reply", "drip-reply", "endless-listing", "many-entries", "drip-listing"):
    serve_hostile()
    sys.exit(0)

authorizer = DummyAuthorizer()
authorizer.add_user("mx274", "goodpass", root, perm="elr")


class Handler(FTPHandler):
    use_sendfile = False


class DropDTP(DTPHandler):
    def send(self, data):
        left = arg - self.tot_bytes_sent
        if left <= 0:
            self.transfer_finished = False
            self._resp = ("426 Connection closed; transfer aborted.", logging.debug)
            self.close()
            return 0
        return DTPHandler.send(self, data[:left])


class NoListHandler(Handler):
    proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "MLSD"}


class ListedSizeFS(AbstractedFS):
    def _listed(self, st):
        if not stat.S_ISREG(st.st_mode):
            return st
        fields = list(st)
        fields[stat.ST_SIZE] = arg
        return os.stat_result(fields)

    def stat(self, path):
        return self._listed(AbstractedFS.stat(self, path))

    def lstat(self, path):
        return self._listed(AbstractedFS.lstat(self, path))


handler = Handler
if mode == "size":
    Handler.abstracted_fs = ListedSizeFS
elif mode == "drop":
    Handler.dtp_handler = DropDTP
elif mode == "nolist":
    handler = NoListHandler
handler.authorizer = authorizer
handler.passive_ports = None

server = FTPServer(("127.0.0.1", 0), handler)
write_port(server.socket.getsockname()[1])
end = time.time() + seconds
while time.time() < end:
    server.serve_forever(timeout=0.2, blocking=False, handle_exit=False)
server.close_all()
