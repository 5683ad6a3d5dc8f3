#!/usr/bin/python3
# A real FTP server for the download tool's tests, on 127.0.0.1 at an
# ephemeral port, for a bounded time.
#   ftp_peer.py ROOT PORTFILE SECONDS MODE [ARG]
# MODE: plain; drop BYTES (the data connection is cut after that many bytes
# of a file); nolist (MLSD refused: LIST only); size BYTES (every file is
# listed with that size, as a link lists its own length).
# User "mx274" with password "goodpass" reads ROOT.
import os
import stat
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer
import logging

root, port_file, seconds, mode = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
arg = int(sys.argv[5]) if len(sys.argv) > 5 else 0
logging.basicConfig(level=logging.ERROR)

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
port = server.socket.getsockname()[1]
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % port)
os.rename(port_file + ".tmp", port_file)
end = time.time() + seconds
while time.time() < end:
    server.serve_forever(timeout=0.2, blocking=False, handle_exit=False)
server.close_all()
