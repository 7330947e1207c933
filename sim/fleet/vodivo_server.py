#!/usr/bin/python3
"""The VodIvo server of the simulated board ("FMSFormat" 7).

An HTTP server (python's http.server) on each HOST:PORT given, the
addresses of the box's "VODIVO_*_URI*" settings: it answers HEAD requests with --head-code
(200 by default; 404 and 405 are what the box must tell apart), stores
every POST in <root>/.board/fleet/ (request-NNN.txt, the image of a
multipart POST as image-NNN.jpg) and logs each in <root>/.board/fleet.log:
a multipart POST parsed by python's email package (its "fileName" and
"imageFile" parts), a data POST with its headers and its JSON read by
python's json. --stall takes POSTs but never answers them. With --serial it
also holds the pty behind /dev/ttyS5 and checks the box's 31-byte position
frames.

usage: vodivo_server.py --listen HOST:PORT [--listen HOST:PORT ...]
                        [--head-code N] [--post-code N] [--stall] [--serial]
"""
import argparse
import email.parser
import email.policy
import http.server
import json
import os
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fms_frame  # noqa: E402  (jpeg_size)
import peer  # noqa: E402

OUT_DIR = "/.board/fleet"
MAX_BODY = 8 << 20


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, args, log, stopped, numbers):
        super().__init__(address, Handler)
        self.args = args
        self.fleet_log = log
        self.stopped = stopped
        self.numbers = numbers
        self.out_dir = peer.resolve(OUT_DIR)
        os.makedirs(self.out_dir, exist_ok=True)

    def number(self):
        return self.numbers()


class Numbers:
    """The requests' numbers, counted across every address served."""

    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    def __call__(self):
        with self.lock:
            self.count += 1
            return self.count


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def answer(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        code = self.server.args.head_code
        self.server.fleet_log("http", "HEAD %s, answered %d" % (self.path, code))
        self.answer(code)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if not 0 <= length <= MAX_BODY:
            self.answer(413)
            return
        body = self.rfile.read(length)
        number = self.server.number()
        with open(os.path.join(self.server.out_dir, "request-%03d.txt" % number), "wb") as out:
            out.write(str(self.headers).encode("latin-1") + b"\r\n" + body)
        kind = self.headers.get("Content-Type", "")
        if kind.startswith("multipart/form-data"):
            self.multipart(number, kind, body)
        else:
            self.data(number, body)
        if self.server.args.stall:
            self.server.fleet_log("http", "POST %d stalled" % number)
            while not self.server.stopped():
                time.sleep(0.1)
            return
        self.answer(self.server.args.post_code, b"OK")

    def multipart(self, number, kind, body):
        message = email.parser.BytesParser(policy=email.policy.default).parsebytes(
            b"Content-Type: " + kind.encode("latin-1") + b"\r\n\r\n" + body)
        parts = {}
        for part in message.iter_parts():
            parts[part.get_param("name", header="content-disposition")] = part
        name = parts.get("fileName")
        image = parts.get("imageFile")
        text = "multipart POST %d %s" % (number, self.path)
        if name is not None:
            text += ", fileName %s" % name.get_content().strip()
        if image is not None:
            data = image.get_payload(decode=True) or b""
            saved = "image-%03d.jpg" % number
            with open(os.path.join(self.server.out_dir, saved), "wb") as out:
                out.write(data)
            size = fms_frame.jpeg_size(data)
            text += ", imageFile %s %d bytes%s, saved %s" % (
                image.get_filename() or "-", len(data), " %dx%d" % size if size else "", saved)
        self.server.fleet_log("http", text)

    def data(self, number, body):
        headers = ", ".join("%s %s" % (key, self.headers.get(key, "-")) for key in (
            "Content-Type", "x-uuid", "x-commandtype", "x-model"))
        try:
            con = json.loads(body)["data"]["con"][0]
            what = "event %s, datetime %s, status %s, lat %s, long %s, image %s" % (
                con.get("event_type") or "-", con.get("event_datetime"), con.get("device_status") or "-",
                con.get("event_loc_lat"), con.get("event_loc_long"), con.get("image_01") or "-")
        except (ValueError, KeyError, IndexError, TypeError) as error:
            what = "no JSON of the box (%s)" % error
        self.server.fleet_log("http", "data POST %d %s, %s, %s" % (number, self.path, headers, what))


def position(data, log):
    """Checks the box's position frames in `data` (whole frames)."""
    at = data.find(b"[y1")
    while at >= 0 and at + 31 <= len(data):
        frame = data[at:at + 31]
        ok = sum(frame[1:30]) & 0xFF == 0 and frame[30] == ord("_") and frame[3] == 25
        year, = struct.unpack_from("<H", frame, 6)
        lat, lon = struct.unpack_from("<qq", frame, 13)
        log("serial", "VodIvo position fix %d, speed %d, %04d-%02d-%02d %02d:%02d:%02d, %.4f %.4f, %s" % (
            frame[4], frame[5], year, frame[8], frame[9], frame[10], frame[11], frame[12], lat / 10000.0,
            lon / 10000.0, "check ok" if ok else "check BAD"))
        data = data[at + 31:]
        at = data.find(b"[y1")
    return data


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True, action="append", metavar="HOST:PORT")
    parser.add_argument("--head-code", type=int, default=200)
    parser.add_argument("--post-code", type=int, default=200)
    parser.add_argument("--stall", action="store_true", help="never answer a POST")
    parser.add_argument("--serial", action="store_true", help="hold /dev/ttyS5 and check position frames")
    parser.add_argument("--control", action="store_true", help="accepted for the fleet peers' common options")
    args = parser.parse_args(argv[1:])
    if "KORA7_ROOT" not in os.environ:
        parser.error("needs KORA7_ROOT")
    stopped = peer.Stop()
    log = peer.FleetLog()
    # An address the board's network does not have (the box's default
    # server address) is left out; the box finds nobody there.
    servers = []
    ends = []
    numbers = Numbers()
    for address in dict.fromkeys(args.listen):
        host, _, port = address.rpartition(":")
        try:
            servers.append(Server((host, int(port)), args, log, stopped, numbers))
            ends.append("http %s" % address)
        except (OSError, ValueError) as error:
            log("http", "cannot listen on %s: %s" % (address, getattr(error, "strerror", None) or error))
            ends.append("no http (cannot listen on %s)" % address)
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    serial = None
    if args.serial:
        serial = peer.SerialEnd()
        ends.append("serial %s" % serial.path)
    log("terminal", "ready: VodIvo server on %s" % ", ".join(ends))
    print("sim fleet: VodIvo server on %s" % ", ".join(ends), flush=True)
    pending = [b""]

    def received(_end, data):
        pending[0] = position(pending[0] + data, log)

    peer.serve([serial] if serial is not None else [], received, lambda _entry: None, stopped, log)
    for server in servers:
        server.shutdown()
    log("terminal", "ends")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
