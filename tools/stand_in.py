"""What the HTTPS stand-ins under tools/ share: a TLS listener on loopback, every connection
served on a thread of its own, and the loop that answers the test's commands on standard input
until it closes. A stand-in imports it after putting tools/ on sys.path."""

import os
import socket
import ssl
import sys
import threading


def listen(cert, key, port, backlog, reuse_address=False):
    """The server's TLS context and a listener on 127.0.0.1:port (0 picks a free port)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if reuse_address:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(backlog)
    return listener, context


def serve(listener, context, answer, command, *arguments, no_delay=False, client_errors=()):
    """Answers each connection, on a thread of its own, with answer(conn, *arguments) over TLS
    (the socket's timeout 60 s; TCP_NODELAY with no_delay), and prints "listening <port>"; then
    prints command(line) for each line on standard input, and ends the process when it closes,
    answers still under way included. A connection that fails (OSError, ssl.SSLError, ValueError
    or one of client_errors) is closed without more."""
    gone = (OSError, ssl.SSLError, ValueError) + tuple(client_errors)

    def serve_connection(raw):
        conn = None
        try:
            raw.settimeout(60)
            if no_delay:
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = context.wrap_socket(raw, server_side=True)
            answer(conn, *arguments)
        except gone:
            pass
        finally:
            try:
                (conn or raw).close()
            except OSError:
                pass

    def accept_loop():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve_connection, args=(raw,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print("listening %d" % listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(command(line), flush=True)
    os._exit(0)
