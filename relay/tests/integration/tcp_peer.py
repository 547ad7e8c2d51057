"""TCP peers for the relay tests, each run inside a namespace with `ip netns exec`.

  serve PORT [PORT ...]  echo server on every address and each port: sends back what it reads,
                         until EOF
  fetch HOST PORT BYTES  sends BYTES random bytes, reads the echo, prints "ok <bytes>"
  hold HOST PORT         connects, prints "connected" and keeps the connection open
  listen PORT            only listens, on every IPv4 and IPv6 address, prints "ready"
  probe HOST PORT        prints "echoed" when a few bytes come back within 2 s, else what failed
  flood HOST PORT N      opens N connections, sends a byte on each, prints "connected" and
                         keeps them open until its standard input ends

Every peer prints its line on standard output once it is ready, and stops after 120 s at most.
"""
import os
import signal
import socket
import sys
import threading
import time

LIFETIME = 120


def say(text):
    print(text, flush=True)


def listener(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", port))
    sock.listen(16)
    return sock


def echo(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def accept_all(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def serve(ports):
    socks = [listener(port) for port in ports]
    for sock in socks[1:]:
        threading.Thread(target=accept_all, args=(sock,), daemon=True).start()
    say("ready")
    accept_all(socks[0])


def fetch(host, port, size):
    payload = os.urandom(size)
    with socket.create_connection((host, port), timeout=10) as conn:
        sender = threading.Thread(target=lambda: (conn.sendall(payload), conn.shutdown(socket.SHUT_WR)))
        sender.start()
        received = bytearray()
        while True:
            data = conn.recv(65536)
            if not data:
                break
            received += data
        sender.join()
    if bytes(received) != payload:
        say(f"mismatch: sent {size} bytes, got {len(received)} back")
        sys.exit(1)
    say(f"ok {size}")


def hold(host, port):
    conn = socket.create_connection((host, port), timeout=10)
    say("connected")
    time.sleep(LIFETIME)
    conn.close()


def probe(host, port):
    try:
        with socket.create_connection((host, port), timeout=2) as conn:
            conn.sendall(b"ping")
            say("echoed" if conn.recv(4) == b"ping" else "no echo")
    except socket.timeout:
        say("timed out")
    except OSError as e:
        say(e.strerror or str(e))


def main():
    signal.alarm(LIFETIME + 10)
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "serve":
        serve([int(port) for port in args])
    elif mode == "fetch":
        fetch(args[0], int(args[1]), int(args[2]))
    elif mode == "hold":
        hold(args[0], int(args[1]))
    elif mode == "probe":
        probe(args[0], int(args[1]))
    elif mode == "flood":
        conns = [socket.create_connection((args[0], int(args[1])), timeout=10) for _ in range(int(args[2]))]
        for conn in conns:
            conn.sendall(b"x")
        say("connected")
        sys.stdin.read()
    elif mode == "listen":
        # Dual-stack and without SO_REUSEADDR, so that no other listener can share the port.
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.bind(("::", int(args[0])))
        sock.listen(1)
        say("ready")
        time.sleep(LIFETIME)
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
