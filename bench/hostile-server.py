#!/usr/bin/env python3
"""A hostile HTTPS server for the benchmark report: each path answers the way a server that
wants to fill the disk or hold the launcher for ever would. Usage:
    hostile-server.py PORT CERT KEY DOCROOT LOG
version.xml comes from DOCROOT; every other answer is made up. When a connection ends, LOG
gets "PATH sent=BYTES seconds=SECONDS"."""
import os, socket, ssl, sys, threading, time

port, cert, key, docroot, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
MiB = 1 << 20
PINNED = 40 * MiB  # the size the manifest pins for big.bin
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
lock = threading.Lock()


def note(path, sent, started):
    with lock, open(log, "a") as f:
        f.write(f"{path} sent={sent} seconds={time.monotonic() - started:.1f}\n")


def answer(c, path, count):
    """Sends the answer for PATH, counting the body bytes sent in count[0]."""
    block = b"\0" * MiB
    if path == "/version.xml":
        body = open(os.path.join(docroot, "version.xml"), "rb").read()
        if body == b"trickle\n":  # a manifest that never ends, a byte every 2 s
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
            while True:
                time.sleep(2)
                c.sendall(b" ")
                count[0] += 1
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        count[0] = len(body)
        return
    if path in ("/endless-chunked", "/version.xml.minisig"):
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n" % len(block) + block + b"\r\n"
        while True:
            c.sendall(chunk)
            count[0] += len(block)
    if path == "/length-10e12":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")
        while True:
            c.sendall(block)
            count[0] += len(block)
    if path == "/until-close-plus-1g":
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        while count[0] < PINNED + 1024 * MiB:
            c.sendall(block)
            count[0] += len(block)
        return
    if path == "/trickle":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % PINNED)
        while True:
            time.sleep(2)
            c.sendall(b"t")
            count[0] += 1
    c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def serve(raw):
    started = time.monotonic()
    path, count = "?", [0]
    try:
        with context.wrap_socket(raw, server_side=True) as c:
            while True:
                head = b""
                while b"\r\n\r\n" not in head:
                    got = c.recv(4096)
                    if not got:
                        return
                    head += got
                path = head.split(b" ")[1].decode()
                started, count = time.monotonic(), [0]
                answer(c, path, count)
                note(path, count[0], started)
                path = "?"
    except (OSError, ssl.SSLError):
        pass
    finally:
        if path != "?":
            note(path, count[0], started)


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
