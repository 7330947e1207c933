#!/usr/bin/python3
"""The web front end's stand-in: sends one request record to kora7's web
command server and prints the answer's fields.

The server listens on the Unix socket /tmp/server.sock of the board's root
(0600, served only to root, kora7's own user or the front end's user). A
request is one record of 11264 bytes; the server answers with a record of
the same length and closes the connection (a ping gets no answer):

    offset  0- 7  unused
            8     direction: 0 get, 1 set
            9     group: 0 common, 1 vehicle signals, 2 speed, 3 miscellaneous,
                  4 time zone and DVR, 5 DSM, 6 network, 7 video stream,
                  8 common 2, 9 link, 10 ping
           11     sub-command (groups 0 and 8); a settings block starts here
           12     the face list (groups 0/8, sub-command 12)
           13, 45, 77, 109   text fields (32 bytes each, the last to the end)

usage: webclient.py [--root ROOT | --socket PATH] [--uid UID] COMMAND ...
  version                           the software version
  get GROUP                         a settings block (2-7, 9) in hex, or the
                                    vehicle signals (1)
  set GROUP OFFSET HEX              the block read, HEX written at OFFSET into
                                    it, the block sent back (staged for 2-5,
                                    live for 6, 7, 9)
  commit LANGUAGE                   the staged settings saved, then a reboot
  login ADDRESS                     a login from ADDRESS
  ping ADDRESS                      the login kept alive (no answer)
  sound EVENT LEVEL LANGUAGE VOLUME a test of a warning sound
  mode DIGIT                        the operation mode (4 waits for a face)
  faces                             the stored faces
  face OPERATION INDEX [NAME]       rename, delete, download, upload
  raw GROUP SUB [--set] [TEXT ...]  any request, texts at 13, 45, 77, 109

Exit status: 0 answered, 1 no answer (closed by the server), 2 no
connection, 3 usage.
"""
import argparse
import os
import socket
import sys

RECORD_SIZE = 11264
DIRECTION, GROUP, SUB_COMMAND, PAYLOAD, LIST = 8, 9, 11, 11, 12
TEXTS = (13, 45, 77, 109)
TEXT_SIZE = 32
LIST_SIZE = 10890
SOCKET_PATH = "/tmp/server.sock"
# The settings blocks' sizes by group.
BLOCK_SIZES = {2: 2, 3: 82, 4: 49, 5: 102, 6: 615, 7: 632, 9: 3}
GET, SET = 0, 1
# How long to wait for an answer (the capture of a face takes up to 25 s).
ANSWER_WAIT = 40.0


class Record:
    """One request record."""

    def __init__(self, group, sub=0, direction=GET):
        self.bytes = bytearray(RECORD_SIZE)
        self.bytes[DIRECTION] = direction
        self.bytes[GROUP] = group
        self.bytes[SUB_COMMAND] = sub

    def put_text(self, index, text):
        data = text.encode("utf-8")
        offset = TEXTS[index]
        size = TEXT_SIZE if index < len(TEXTS) - 1 else RECORD_SIZE - offset
        if len(data) >= size:
            raise ValueError("text %r longer than its field (%d bytes)" % (text, size - 1))
        self.bytes[offset:offset + len(data) + 1] = data + b"\0"

    def put_block(self, block):
        self.bytes[PAYLOAD:PAYLOAD + len(block)] = block


def text_at(answer, offset, size=TEXT_SIZE):
    field = answer[offset:offset + size]
    end = field.find(b"\0")
    return (field if end < 0 else field[:end]).decode("utf-8", "replace")


class NoConnection(Exception):
    pass


def become(uid, path):
    """Takes the user `uid` (and its number as the group); the socket's path
    from then on. The socket is reached from its own folder, entered first:
    the folders above it may be root's alone."""
    folder = os.path.dirname(os.path.abspath(path))
    os.chdir(folder)
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    return os.path.basename(path)


def exchange(path, record):
    """Sends the record; the answer's bytes up to the server's close (empty:
    none)."""
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            client.connect(path)
        except OSError as error:
            raise NoConnection("%s: %s" % (path, error.strerror)) from error
        client.sendall(bytes(record.bytes))
        client.settimeout(ANSWER_WAIT)
        answer = bytearray()
        try:
            while True:
                data = client.recv(1 << 16)
                if not data:
                    break
                answer += data
        except socket.timeout:
            pass
        except ConnectionResetError:
            pass
        return bytes(answer)
    finally:
        client.close()


def print_fields(answer, block_size=0):
    print("length %d" % len(answer))
    if len(answer) <= GROUP:
        return
    print("group %d sub-command %d" % (answer[GROUP], answer[SUB_COMMAND] if len(answer) > SUB_COMMAND else 0))
    if block_size:
        print("block %s" % answer[PAYLOAD:PAYLOAD + block_size].hex())
        return
    for index, offset in enumerate(TEXTS):
        text = text_at(answer, offset)
        if text:
            print("text%d %s" % (index + 1, text))


def vehicle_fields(answer):
    def le32(at):
        return int.from_bytes(answer[at:at + 4], "little")
    print("length %d" % len(answer))
    print("speed %d left %d right %d brake %d rpm %d belt %d" %
          (le32(11), answer[15], answer[16], answer[17], le32(18), answer[22]))


class Parser(argparse.ArgumentParser):
    """Usage errors end with status 3 (2 says: no connection)."""

    def error(self, message):
        self.print_usage(sys.stderr)
        print("webclient: %s" % message, file=sys.stderr)
        sys.exit(3)


def parser():
    p = Parser(description="the web front end's stand-in")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--root", help="the board's root (its /tmp/server.sock)")
    where.add_argument("--socket", help="the server's socket")
    p.add_argument("--uid", type=int, help="connect as this user (root only; the server refuses users other "
                   "than root, kora7's and the front end's)")
    commands = p.add_subparsers(dest="command", required=True)
    commands.add_parser("version")
    get = commands.add_parser("get")
    get.add_argument("group", type=int)
    set_ = commands.add_parser("set")
    set_.add_argument("group", type=int)
    set_.add_argument("offset", type=int)
    set_.add_argument("hex")
    commit = commands.add_parser("commit")
    commit.add_argument("language")
    login = commands.add_parser("login")
    login.add_argument("address")
    ping = commands.add_parser("ping")
    ping.add_argument("address")
    sound = commands.add_parser("sound")
    for name in ("event", "level", "language", "volume"):
        sound.add_argument(name)
    mode = commands.add_parser("mode")
    mode.add_argument("digit")
    commands.add_parser("faces")
    face = commands.add_parser("face")
    face.add_argument("operation", choices=["rename", "delete", "download", "upload"])
    face.add_argument("index")
    face.add_argument("name", nargs="?", default="")
    raw = commands.add_parser("raw")
    raw.add_argument("group", type=int)
    raw.add_argument("sub", type=int)
    raw.add_argument("--set", action="store_true")
    raw.add_argument("texts", nargs="*")
    return p


def common(sub, *texts):
    record = Record(0, sub, SET)
    for index, text in enumerate(texts):
        record.put_text(index, text)
    return record


def run(args, path):
    """Sends what the command asks; the exit status."""
    command = args.command
    if command in ("get", "set"):
        size = BLOCK_SIZES.get(args.group)
        if command == "get" and args.group == 1:
            answer = exchange(path, Record(1))
            vehicle_fields(answer)
            return 0 if answer else 1
        if size is None:
            print("webclient: group %d has no settings block" % args.group, file=sys.stderr)
            return 3
        answer = exchange(path, Record(args.group))
        if command == "get" or not answer:
            print_fields(answer, size)
            return 0 if answer else 1
        change = bytes.fromhex(args.hex)
        if args.offset < 0 or args.offset + len(change) > size:
            print("webclient: bytes %d..%d lie outside the %d-byte block" %
                  (args.offset, args.offset + len(change), size), file=sys.stderr)
            return 3
        block = bytearray(answer[PAYLOAD:PAYLOAD + size])
        block[args.offset:args.offset + len(change)] = change
        record = Record(args.group, 0, SET)
        record.put_block(block)
        answer = exchange(path, record)
        print_fields(answer, size)
        return 0 if answer else 1

    if command == "version":
        record = Record(0, 0)
    elif command == "commit":
        record = common(6, args.language)
    elif command == "login":
        record = common(26, "1", args.address)
    elif command == "ping":
        record = Record(10, 0, SET)
        record.put_text(0, args.address)
    elif command == "sound":
        record = common(17, args.event, args.level, args.language, args.volume)
    elif command == "mode":
        record = common(10, args.digit)
    elif command == "faces":
        record = Record(0, 12)
    elif command == "face":
        record = common(12, args.operation, args.index, args.name)
    else:  # raw
        record = Record(args.group, args.sub, SET if args.set else GET)
        for index, text in enumerate(args.texts[:len(TEXTS)]):
            record.put_text(index, text)

    answer = exchange(path, record)
    if command == "ping":
        print("no answer (as a ping expects)" if not answer else "answer of %d bytes" % len(answer))
        return 0
    print_fields(answer)
    if command == "faces" and len(answer) > LIST:
        print("faces %s" % text_at(answer, LIST, LIST_SIZE))
    return 0 if answer else 1


def main(argv):
    args = parser().parse_args(argv)
    if args.socket:
        path = args.socket
    else:
        root = args.root or os.environ.get("KORA7_ROOT", "")
        path = os.path.join(root, SOCKET_PATH.lstrip("/")) if root else SOCKET_PATH
    try:
        if args.uid is not None:
            path = become(args.uid, path)
        return run(args, path)
    except PermissionError as error:
        print("webclient: cannot become uid %d: %s" % (args.uid, error.strerror), file=sys.stderr)
        return 2
    except NoConnection as error:
        print("webclient: no connection: %s" % error, file=sys.stderr)
        return 2
    except ValueError as error:
        print("webclient: %s" % error, file=sys.stderr)
        return 3


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
