#!/usr/bin/env python3
"""The loopback OGC server of the tests.

Hands every request under /mapserv (WMS, WFS, WCS and, through the path, OGC
API - Features) to Debian's MapServer program on the fixture map, and answers
catalogue (CSW) requests under /csw from recorded GetRecords documents, since
Debian packages no catalogue server.

MapServer runs as a few FastCGI workers that stay up, since starting the
program costs about half a second a request, which a map full of tiles on a
busy machine cannot afford; when no worker answers, the request runs the
program once as a plain CGI.

    ogc-test-server.py PORT FIXTURE_FOLDER
"""
import http.server
import os
import re
import socket
import struct
import subprocess
import threading
import sys
import tempfile
import urllib.parse

MAPSERV = "/usr/lib/cgi-bin/mapserv"
CGI_TIMEOUT_SECS = 60
WORKERS = 3

# FastCGI record types and the responder role.
BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
RESPONDER = 1


def fcgi_record(kind, body=b""):
    return struct.pack(">BBHHBB", 1, kind, 1, len(body), 0, 0) + body


def fcgi_pair(name, value):
    def size(n):
        return struct.pack(">B", n) if n < 128 else struct.pack(">I", n | 0x80000000)
    name, value = name.encode(), value.encode("latin-1", "replace")
    return size(len(name)) + size(len(value)) + name + value


class FastCgiPool:
    """MapServer FastCGI workers sharing one listening socket; dead ones are
    started again on the next request."""

    def __init__(self, env, folder):
        self.path = os.path.join(folder, "mapserv.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(64)
        self.env = env
        self.workers = []
        self.lock = threading.Lock()
        self.keep_running()

    def keep_running(self):
        with self.lock:
            self.workers = [w for w in self.workers if w.poll() is None]
            while len(self.workers) < WORKERS:
                self.workers.append(subprocess.Popen([MAPSERV], stdin=self.listener.fileno(), env=self.env,
                                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def request(self, params, body):
        self.keep_running()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(CGI_TIMEOUT_SECS)
            conn.connect(self.path)
            pairs = b"".join(fcgi_pair(k, v) for k, v in params.items())
            out = fcgi_record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, 0))
            for start in range(0, len(pairs), 65535):
                out += fcgi_record(PARAMS, pairs[start:start + 65535])
            out += fcgi_record(PARAMS)
            for start in range(0, len(body), 65535):
                out += fcgi_record(STDIN, body[start:start + 65535])
            out += fcgi_record(STDIN)
            conn.sendall(out)
            reader = conn.makefile("rb")
            answer = bytearray()
            while True:
                header = reader.read(8)
                if len(header) < 8:
                    raise ConnectionError("the FastCGI worker closed the connection")
                _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", header)
                content = reader.read(length + padding)[:length]
                if kind == STDOUT:
                    answer += content
                elif kind == END_REQUEST:
                    return bytes(answer)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fixtures = ""
    config = ""
    pool = None

    def log_message(self, *args):
        pass  # quiet: the tests read answers, not this log

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.route(self.rfile.read(length) if length else b"")

    def route(self, body):
        path, _, query = self.path.partition("?")
        if path == "/health":
            self.answer(200, "text/plain", b"ok")
        elif path == "/mapserv" or path.startswith("/mapserv/"):
            self.mapserver(path[len("/mapserv"):], query, body)
        elif path.startswith("/csw"):
            self.catalogue(path, query, body)
        else:
            self.answer(404, "text/plain", b"not found")

    def answer(self, status, content_type, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def mapserver(self, path_info, query, body):
        host, port = self.server.server_address[:2]
        env = {
            "PATH": "/usr/bin:/bin",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "SERVER_SOFTWARE": "quillmor-ogc-test-server",
            "REQUEST_METHOD": self.command,
            "QUERY_STRING": query,
            "SCRIPT_NAME": "/mapserv",
            "PATH_INFO": path_info,
            "SERVER_NAME": host,
            "SERVER_PORT": str(port),
            "HTTP_HOST": self.headers.get("Host") or f"{host}:{port}",
            "REMOTE_ADDR": self.client_address[0],
            "CONTENT_TYPE": self.headers.get("Content-Type") or "",
            "CONTENT_LENGTH": str(len(body)),
            "MAPSERVER_CONFIG_FILE": self.config,
            "MS_MAPFILE": os.path.join(self.fixtures, "quillmor.map"),
        }
        output = None
        if self.pool:
            try:
                output = self.pool.request(env, body)
            except OSError:
                output = None  # no worker answered: run the program once below
        if output is None:
            try:
                run = subprocess.run([MAPSERV], input=body, env=env, capture_output=True,
                                     timeout=CGI_TIMEOUT_SECS, cwd=self.fixtures)
            except subprocess.TimeoutExpired:
                self.answer(504, "text/plain", b"MapServer took too long")
                return
            output = run.stdout
        head, sep, content = output.partition(b"\r\n\r\n")
        if not sep:
            head, sep, content = output.partition(b"\n\n")
        if not sep:
            self.answer(502, "text/plain", b"MapServer gave no CGI answer")
            return
        status, content_type, extra = 200, "application/octet-stream", []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            name, value = name.strip(), value.strip()
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name.lower() == "content-type":
                content_type = value
            elif name and name.lower() not in ("content-length", "connection"):
                extra.append((name, value))
        self.answer(status, content_type, content, extra)

    def catalogue(self, path, query, body):
        """Recorded GetRecords answers: /csw answers constrained searches with
        the 20-record document; /csw/no-filter refuses constraints with an
        exception report and answers unconstrained searches with 100 records."""
        request = urllib.parse.unquote_plus(query) + body.decode("utf-8", "replace")
        if re.search(r"GetCapabilities", request, re.I):
            name = "capabilities.xml"
        elif path == "/csw/no-filter" and re.search(r"constraint|Filter", request, re.I):
            self.answer(400, "application/xml", self.read("exception.xml"))
            return
        elif path == "/csw/no-filter":
            name = "records-100.xml"
        elif path == "/csw":
            name = "records-20.xml"
        else:
            self.answer(404, "text/plain", b"not found")
            return
        self.answer(200, "application/xml", self.read(name))

    def read(self, name):
        with open(os.path.join(self.fixtures, "csw", name), "rb") as f:
            return f.read()


def write_config(fixtures, folder):
    """MapServer's own settings: the one map it serves, by the key "quillmor"
    (OGC API paths name it: /mapserv/quillmor/ogcapi/...), and no map paths
    taken from requests."""
    path = os.path.join(folder, "mapserver.conf")
    with open(path, "w") as f:
        f.write('CONFIG\n  ENV\n    MS_MAP_NO_PATH "1"\n  END\n'
                f'  MAPS\n    quillmor "{os.path.join(fixtures, "quillmor.map")}"\n  END\nEND\n')
    return path


def main():
    port, fixtures = int(sys.argv[1]), os.path.abspath(sys.argv[2])
    Handler.fixtures = fixtures
    folder = tempfile.mkdtemp(prefix="quillmor-ogc-")
    os.makedirs("/tmp/quillmor-ogc-images", exist_ok=True)  # the map's IMAGEPATH
    Handler.config = write_config(fixtures, folder)
    Handler.pool = FastCgiPool({
        "PATH": "/usr/bin:/bin",
        "MAPSERVER_CONFIG_FILE": Handler.config,
        "MS_MAPFILE": os.path.join(fixtures, "quillmor.map"),
    }, folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
