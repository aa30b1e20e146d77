#!/usr/bin/env python3
"""A small HTTPS distribution server for tests.

Serves the files below a folder over TLS on 127.0.0.1. Per-path behaviour comes from "routes.json" in
that folder, read again on every request, so a test can change it between requests:

    {"/latest.json": {"status": 302, "headers": {"Location": "/x"}, "body": "moved"},
     "/v.zip.xz":    {"file": "other.xz", "extra": 10, "truncate": 100, "delay": 2.0,
                      "chunk": 65536, "chunkDelay": 0.1}}

  status      status code (default 200; 404 when the file is missing)
  headers     extra header fields (they replace the computed ones: "ETag", "Content-Range", ...)
  body        the body as text (instead of the file)
  file        serve this file (relative to the folder) instead of the path's own
  extra       append this many "x" bytes
  truncate    send only this many bytes of the body (Content-Length says the same, so it ends cleanly)
  delay       seconds to wait before the status line
  chunk, chunkDelay   write the body in pieces of this size, waiting between them
  cutAfter    drop the connection after this many bytes of the body, without ending the answer
  etag        the entity tag sent with a file (default: a strong tag made from its content); null for none
  lastModified  the "Last-Modified" value (default: the file's time); null for none
  ignoreRange   answer a "Range" request with the whole file (200), as a server without ranges does

A file's answer honours a single "bytes=first-" or "bytes=first-last" range with 206 and "Content-Range"
(416 past the end), unless "If-Range" names another entity tag or time than the file's, which gives the
whole file.

Every request path is appended to "requests.log"; "requests.jsonl" gets one JSON object per answered
request: "path", "range" and "ifRange" (the request's fields, or null), "status", and "sent", the bytes of
the body actually written. Run as a program it prints "PORT <n>" once it listens.
"""
import argparse
import email.utils
import hashlib
import http.server
import json
import os
import re
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time


def make_certificate(folder):
    """Writes a self-signed certificate for 127.0.0.1 and localhost; returns (cert, key) paths."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        path = self.path.split("?", 1)[0]
        with self.server.log_lock, open(os.path.join(root, "requests.log"), "a") as log:
            log.write(path + "\n")
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(path, {})
        time.sleep(route.get("delay", 0))
        status = route.get("status", 200)
        headers = {}
        if "body" in route:
            body = route["body"].encode()
        else:
            name = route.get("file", path.lstrip("/"))
            full = os.path.join(root, name)
            if not name or not os.path.isfile(full):
                status, body = 404, b"404 not found\n"
            else:
                with open(full, "rb") as f:
                    body = f.read()
                etag = route.get("etag", '"%s"' % hashlib.sha256(body).hexdigest()[:20])
                modified = route.get("lastModified", email.utils.formatdate(os.path.getmtime(full), usegmt=True))
                if etag is not None:
                    headers["ETag"] = etag
                if modified is not None:
                    headers["Last-Modified"] = modified
                if status == 200 and not route.get("ignoreRange"):
                    status, body = self.ranged(body, etag, modified, headers)
        headers.update(route.get("headers", {}))  # a route's fields win over the computed ones
        body += b"x" * route.get("extra", 0)
        if "truncate" in route:
            body = body[:route["truncate"]]
        sent = 0
        cut = route.get("cutAfter")
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            chunk = route.get("chunk", 1 << 20)
            for i in range(0, len(body), chunk):
                piece = body[i:i + chunk]
                if cut is not None and sent + len(piece) >= cut:
                    piece = piece[:cut - sent]
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if cut is not None and sent >= cut:
                    self.drop()
                    break
                if route.get("chunkDelay"):
                    time.sleep(route["chunkDelay"])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
        entry = {"path": path, "range": self.headers.get("Range"), "ifRange": self.headers.get("If-Range"),
                 "status": status, "sent": sent}
        with self.server.log_lock, open(os.path.join(root, "requests.jsonl"), "a") as log:
            log.write(json.dumps(entry) + "\n")

    def ranged(self, body, etag, modified, headers):
        """The status and body for the request's "Range" and "If-Range" fields."""
        wanted = self.headers.get("Range")
        if not wanted:
            return 200, body
        condition = self.headers.get("If-Range")
        if condition is not None and condition not in (etag, modified):
            return 200, body
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted.strip())
        if not m:
            return 200, body
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else len(body) - 1
        if first >= len(body) or last < first:
            headers["Content-Range"] = "bytes */%d" % len(body)
            return 416, b""
        last = min(last, len(body) - 1)
        headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(body))
        return 206, body[first:last + 1]

    def drop(self):
        """Ends the connection at once, as a network that breaks does: no TLS close, no rest of the body."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root, cert, key, port=0):
        super().__init__(("127.0.0.1", port), Handler)
        self.root = root
        self.log_lock = threading.Lock()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)

    @property
    def port(self):
        return self.server_address[1]


def start(root, cert_folder=None, port=0):
    """Starts a server on a thread of its own (on the port, else one the system picks); returns
    (server, ca_file). Stop with server.shutdown()."""
    cert, key = make_certificate(cert_folder or root)
    server = Server(root, cert, key, port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cert


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (default: one the system picks)")
    # For a test program under Wine, which cannot read a Linux program's output: the port goes to this
    # file, and the server ends once the root folder is gone (its parent is not a Linux process to watch).
    parser.add_argument("--port-file")
    args = parser.parse_args()
    server = Server(args.root, args.cert, args.key, args.port)
    if args.port_file:
        with open(args.port_file + ".part", "w") as f:
            f.write("PORT %d\n" % server.port)
        os.rename(args.port_file + ".part", args.port_file)
        let_go_of_pipes()
        threading.Thread(target=exit_without_root, args=(args.root,), daemon=True).start()
    else:
        print("PORT", server.port, flush=True)
        threading.Thread(target=exit_with_parent, daemon=True).start()
    server.serve_forever()


def let_go_of_pipes():
    """Under Wine nobody reads this server's output, but it may have inherited the test runner's output pipe:
    should the server outlive its test, the runner would wait for that pipe's end. Standard streams go to
    /dev/null, and other inherited pipes are closed."""
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    os.close(devnull)
    for fd in range(3, 1024):
        try:
            if stat.S_ISFIFO(os.fstat(fd).st_mode):
                os.close(fd)
        except OSError:
            pass


def exit_without_root(root):
    while os.path.isdir(root):
        time.sleep(0.2)
    os._exit(0)


def exit_with_parent():
    """A test program that crashes cannot stop its server: the server ends once it has no parent, so that it
    does not hold the test runner's output open."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()
