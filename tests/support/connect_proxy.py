#!/usr/bin/env python3
"""A small HTTP proxy for tests: it tunnels CONNECT requests to this machine only and records every CONNECT
line it is sent.

    proxy = connect_proxy.start()            # on 127.0.0.1, a port the system picks
    proxy = connect_proxy.start(auth="NTLM") # every tunnel needs NTLM authentication first
    proxy.connects                           # the CONNECT lines in the order they came ("CONNECT host:port HTTP/1.1")
    proxy.users                              # the user names of the NTLM answers that were let through
    proxy.schemes                            # the scheme of every Proxy-Authorization sent ("NTLM", "Negotiate")
    proxy.files["/proxy.pac"] = b"..."       # plain GET requests to the proxy itself are answered from here

A target other than a loopback address or "localhost" is refused with 403: the tests never leave the
machine. With auth, a CONNECT without credentials gets 407 with "Proxy-Authenticate: NTLM"; an NTLM
negotiate message gets a challenge, and the authenticate message that follows opens the tunnel (the proxy
does not judge the answer: it stands for a proxy that trusts the domain's verdict). The "Negotiate" scheme
is offered too when auth is "Negotiate NTLM", and answered with 407 again.
"""
import base64
import os
import select
import socket
import struct
import threading


def ntlm_challenge():
    """An NTLM challenge message: no target name or information, Unicode, NTLM, a random challenge."""
    flags = 0x00000001 | 0x00000200 | 0x00008000  # NEGOTIATE_UNICODE | NEGOTIATE_NTLM | ALWAYS_SIGN
    empty = struct.pack("<HHI", 0, 0, 48)
    return b"NTLMSSP\0" + struct.pack("<I", 2) + empty + struct.pack("<I", flags) + os.urandom(8) + bytes(8) + empty


def ntlm_user(message):
    """The user name of an NTLM authenticate message, or None when it is not one."""
    if len(message) < 44 or not message.startswith(b"NTLMSSP\0") or struct.unpack_from("<I", message, 8)[0] != 3:
        return None
    length, _, offset = struct.unpack_from("<HHI", message, 36)
    flags = struct.unpack_from("<I", message, 60)[0] if len(message) >= 64 else 0
    raw = message[offset:offset + length]
    return raw.decode("utf-16-le", "replace") if flags & 1 else raw.decode("latin-1")


def loopback(host):
    host = host.strip("[]").lower()
    return host == "localhost" or host == "::1" or host.startswith("127.")


class Proxy:
    def __init__(self, auth=None):
        self.auth = auth.split() if auth else []
        self.connects = []
        self.users = []
        self.schemes = []
        self.files = {}
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.stopped = False
        threading.Thread(target=self.accept, daemon=True).start()

    def stop(self):
        self.stopped = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread; close alone would not
        except OSError:
            pass
        try:
            self.listener.close()
        except OSError:
            pass

    def accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def read_head(conn, rest):
        while b"\r\n\r\n" not in rest:
            piece = conn.recv(65536)
            if not piece:
                return None, b""
            rest += piece
        head, _, rest = rest.partition(b"\r\n\r\n")
        return head.decode("latin-1").split("\r\n"), rest

    def serve(self, conn):
        rest = b""
        with conn:
            conn.settimeout(60)
            try:
                while True:  # one connection may carry several requests: an NTLM handshake needs that
                    lines, rest = self.read_head(conn, rest)
                    if not lines:
                        return
                    request = lines[0]
                    fields = {}
                    for line in lines[1:]:
                        name, _, value = line.partition(":")
                        fields[name.strip().lower()] = value.strip()
                    method, target = (request.split(" ") + ["", ""])[:2]
                    if method != "CONNECT":
                        body = self.files.get(target)
                        if body is None:
                            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                        else:
                            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
                        continue
                    with self.lock:
                        self.connects.append(request)
                    host, _, port = target.rpartition(":")
                    if not loopback(host) or not port.isdigit():
                        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                        return
                    if self.auth and not self.authorised(conn, fields.get("proxy-authorization", "")):
                        continue
                    upstream = socket.create_connection(("127.0.0.1" if host == "localhost" else host.strip("[]"),
                                                         int(port)), timeout=10)
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    self.relay(conn, upstream, rest)
                    return
            except OSError:
                return

    def authorised(self, conn, answer):
        """True when the tunnel may open; otherwise the 407 answer has been sent."""
        scheme, _, token = answer.partition(" ")
        if scheme:
            with self.lock:
                self.schemes.append(scheme)
        challenge = None
        if scheme.upper() == "NTLM" and "NTLM" in self.auth:
            try:
                message = base64.b64decode(token.strip())
            except ValueError:
                message = b""
            user = ntlm_user(message)
            if user is not None:
                with self.lock:
                    self.users.append(user)
                return True
            if message.startswith(b"NTLMSSP\0"):
                challenge = "NTLM " + base64.b64encode(ntlm_challenge()).decode()
        offers = [challenge] if challenge else self.auth
        head = "HTTP/1.1 407 Proxy Authentication Required\r\n"
        head += "".join("Proxy-Authenticate: %s\r\n" % offer for offer in offers)
        head += "Content-Length: 0\r\n\r\n"
        conn.sendall(head.encode())
        return False

    @staticmethod
    def relay(client, upstream, early):
        with upstream:
            if early:
                upstream.sendall(early)
            pair = {client: upstream, upstream: client}
            while True:
                ready, _, _ = select.select(list(pair), [], [], 60)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)


def start(auth=None):
    return Proxy(auth)
