#!/usr/bin/env python3
"""Stand-in game servers of both worlds: two UDP responders of the SA-MP player-list query.

Answers a well-formed query (11 bytes, "SAMP", four address bytes, two port bytes, "c") with the
query's 11 bytes, the player count (16-bit little-endian) and one entry per player: a length
byte, the name's bytes and a 4-byte score. Anything else that arrives is ignored. Prints
"listening <port 1> <port 2>" once both sockets are bound, reads commands from standard input
(see tools/README.md) and ends when standard input closes.
"""

import argparse
import socket
import struct
import sys
import threading

QUERY_SIZE = 11
LARGEST_DATAGRAM = 65507  # the largest UDP payload over IPv4
FLOOD_SIZE = 1000
KINDS = ("garbage", "short-echo", "bad-echo", "trailing", "truncated", "huge", "flood",
         "other-port")


class World:
    def __init__(self, players):
        self.players = players
        self.silent = False
        self.delay = 0.0
        self.malformed = None
        self.queries = 0
        self.last = None


def parse_players(text):
    return [name for name in (text or "").split(",") if name]


def encode_players(players):
    entries = bytearray(struct.pack("<H", len(players) & 0xFFFF))
    for index, name in enumerate(players):
        raw = name.encode("utf-8")[:255]
        entries += struct.pack("<B", len(raw)) + raw + struct.pack("<I", 100 + index)
    return bytes(entries)


def well_formed(data):
    return len(data) == QUERY_SIZE and data[:4] == b"SAMP" and data[10:11] == b"c"


def replies(world, query):
    """The datagrams to send for `query`, as a list of (from another socket, bytes)."""
    good = query + encode_players(world.players)
    kind = world.malformed
    if kind is None:
        return [(False, good)]
    if kind == "garbage":
        return [(False, b"\x00\xffnot a player list\r\n")]
    if kind == "short-echo":
        return [(False, query + b"\x00")]
    if kind == "bad-echo":
        return [(False, query[:10] + b"i" + good[QUERY_SIZE:])]
    if kind == "trailing":
        return [(False, good + b"\x00")]
    if kind == "truncated":
        # The last entry lacks the last byte of its score (the list has at least one player).
        return [(False, (good if world.players else query + encode_players(["lost_score"]))[:-1])]
    if kind == "huge":
        return [(False, (good + b"\x00" * LARGEST_DATAGRAM)[:LARGEST_DATAGRAM])]
    if kind == "flood":
        return [(False, b"\x01" + query[1:] + encode_players(world.players))] * FLOOD_SIZE
    if kind == "other-port":
        return [(True, good)]
    return [(False, good)]


def send_all(address, sock, peer, datagrams):
    for other, datagram in datagrams:
        try:
            if other:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
                    stranger.bind((address, 0))
                    stranger.sendto(datagram, peer)
            else:
                sock.sendto(datagram, peer)
        except OSError:
            pass


def serve(address, sock, world, lock):
    while True:
        try:
            data, peer = sock.recvfrom(65535)
        except OSError:
            return
        if not well_formed(data):
            continue
        with lock:
            world.queries += 1
            world.last = data
            if world.silent:
                continue
            datagrams = replies(world, data)
            delay = world.delay
        if delay > 0:
            timer = threading.Timer(delay, send_all, (address, sock, peer, datagrams))
            timer.daemon = True
            timer.start()
        else:
            send_all(address, sock, peer, datagrams)


def bind(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((address, port))
    except OSError:
        sock.close()
        raise
    return sock


def bind_pair(address, first_port):
    if first_port:
        return bind(address, first_port), bind(address, first_port + 1)
    for _ in range(200):
        first = bind(address, 0)
        port = first.getsockname()[1]
        if port < 65535:
            try:
                return first, bind(address, port + 1)
            except OSError:
                pass
        first.close()
    raise OSError("no two free consecutive ports")


def command(line, worlds, lock):
    words = line.split(" ", 2)
    name = words[0]
    if name == "count":
        with lock:
            return "count %d %d" % (worlds[0].queries, worlds[1].queries)
    if len(words) < 2 or words[1] not in ("1", "2"):
        return "error world must be 1 or 2"
    world = worlds[int(words[1]) - 1]
    argument = words[2] if len(words) > 2 else ""
    with lock:
        if name == "players":
            world.players = parse_players(argument)
        elif name == "silent":
            world.silent = True
        elif name == "delay":
            try:
                world.delay = max(0, int(argument)) / 1000.0
            except ValueError:
                return "error delay needs milliseconds"
        elif name == "malformed":
            if argument not in KINDS:
                return "error kinds: " + " ".join(KINDS)
            world.malformed = argument
        elif name == "normal":
            world.silent = False
            world.delay = 0.0
            world.malformed = None
        elif name == "last":
            return "last " + (world.last.hex() if world.last else "none")
        else:
            return "error unknown command"
    return "ok"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--first-port", type=int, default=7777,
                        help="port of world 1, world 2 on the next; 0 picks two free ones")
    parser.add_argument("--players1", default="", help="world 1's players, comma-separated")
    parser.add_argument("--players2", default="", help="world 2's players, comma-separated")
    options = parser.parse_args()

    try:
        sockets = bind_pair(options.address, options.first_port)
    except OSError as error:
        print("game servers: cannot bind: %s" % error, file=sys.stderr)
        return 1
    lock = threading.Lock()
    worlds = [World(parse_players(options.players1)), World(parse_players(options.players2))]
    for sock, world in zip(sockets, worlds):
        threading.Thread(target=serve, args=(options.address, sock, world, lock),
                         daemon=True).start()

    print("listening %d %d" % tuple(sock.getsockname()[1] for sock in sockets), flush=True)
    for line in sys.stdin:
        line = line.rstrip("\r\n")
        if line:
            print(command(line, worlds, lock), flush=True)
    for sock in sockets:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
