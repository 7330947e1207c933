#!/usr/bin/python3
"""An FTP server for the FTP client's tests: pyftpdlib on 127.0.0.1 serving
one folder to one user, logging every command it receives (the password
masked) one per line, so a test can see exactly what the client sent.

Modes:
  normal           a plain server
  plain-pwd        PWD answers '257 "<dir>"' without the words "current directory"
  stall-stor       the server freezes as soon as a STOR arrives (a stalled upload)
  never-greet      a listener that accepts and never says a word

The chosen port is written to --port-file once the server listens.
"""
import argparse
import os
import socket
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as out:
        out.write("%d\n" % port)
    os.rename(tmp, path)


def never_greet(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    write_port(args.port_file, listener.getsockname()[1])
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def serve(args):
    log = open(args.log, "a", buffering=1)

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            shown = "PASS ****" if cmd == "PASS" else line
            log.write(shown + "\n")
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def ftp_PWD(self, line):
            if args.mode == "plain-pwd":
                self.respond('257 "%s"' % self.fs.cwd)
                return
            return FTPHandler.ftp_PWD(self, line)

        def ftp_STOR(self, file, mode="w"):
            if args.mode == "stall-stor":
                log.write("STALLED\n")
                time.sleep(3600)
            return FTPHandler.ftp_STOR(self, file, mode)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.folder, perm="elradfmwMT")
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    server = FTPServer(("127.0.0.1", 0), Handler)
    write_port(args.port_file, server.socket.getsockname()[1])
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", default="tester")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", default="normal",
                        choices=["normal", "plain-pwd", "stall-stor", "never-greet"])
    args = parser.parse_args()
    import logging
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    if args.mode == "never-greet":
        never_greet(args)
    else:
        serve(args)


if __name__ == "__main__":
    main()
