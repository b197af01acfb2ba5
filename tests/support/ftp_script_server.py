#!/usr/bin/python3
"""A stand-in FTP server for tests, on 127.0.0.1, that misbehaves in a scripted way.

It writes "PORT <n>" on standard output once it listens, then "CONNECTION" for every control
connection it accepts and "COMMAND <line>" for every command it reads (the password masked).
With --cert and --key it is an explicit-TLS server: commands before AUTH TLS other than AUTH,
QUIT and FEAT are refused, and data connections are TLS after PROT P.

Scenarios (what happens on STOR or APPE, unless said otherwise):
  refuse-store   the data connection is accepted, the reply is 550, and the data connection is
                 reset (SO_LINGER 0) without a byte read from it
  reset-control  150, then once the first bytes have arrived the control connection is reset;
                 the data connection is read to its end
  stall-greeted  the greeting is sent, then no command is ever answered
  refuse-stored  150, the data connection is read to its end, then the reply is 452 (out of space)

Every wait is bounded, and the whole process ends after --time-limit seconds.
"""

import argparse
import signal
import socket
import ssl
import struct
import sys

WAIT = 10.0  # seconds for any single read, accept or handshake

# Commands answered the same way whatever the scenario (any user and password log in; no file has a size).
PLAIN_REPLIES = {
    "PBSZ": "200 PBSZ=0",
    "PROT": "200 Protection level set",
    "USER": "331 Please specify the password",
    "PASS": "230 Login successful",
    "PWD": '257 "/"',
    "TYPE": "200 Type set",
    "SIZE": "550 Could not get file size",
}


def log(line):
    print(line, flush=True)


def reset(sock):
    """Closes a socket with a TCP reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Control:
    def __init__(self, sock, context):
        self.sock = sock
        self.context = context
        self.buffer = b""
        self.secure = False
        self.protect_data = False
        self.passive = None

    def say(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def read_command(self):
        """The next command line, or None once the client has gone."""
        while b"\n" not in self.buffer:
            if len(self.buffer) > 4096:
                return None
            try:
                chunk = self.sock.recv(4096)
            except (OSError, ssl.SSLError):
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def start_tls(self):
        self.sock = self.context.wrap_socket(self.sock, server_side=True)
        self.secure = True

    def open_passive(self):
        if self.passive:
            self.passive.close()
        self.passive = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.passive.bind(("127.0.0.1", 0))
        self.passive.listen(1)
        self.passive.settimeout(WAIT)
        port = self.passive.getsockname()[1]
        self.say(f"227 Entering Passive Mode (127,0,0,1,{port // 256},{port % 256})")

    def accept_data(self):
        """The client's data connection, still without TLS, or None."""
        if not self.passive:
            return None
        try:
            data, _ = self.passive.accept()
        except OSError:
            return None
        finally:
            self.passive.close()
            self.passive = None
        data.settimeout(WAIT)
        return data


def drain(data):
    try:
        while data.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def store(ctrl, scenario):
    """Runs the scenario's answer to STOR or APPE. Returns False when the control connection is gone."""
    data = ctrl.accept_data()
    if data is None:
        ctrl.say("425 No data connection")
        return True
    if scenario == "refuse-store":
        ctrl.say("550 Permission denied")
        reset(data)
        return True
    ctrl.say("150 Ok to send data")
    if ctrl.protect_data:
        try:
            data = ctrl.context.wrap_socket(data, server_side=True)
        except (OSError, ssl.SSLError):
            data.close()
            return True
    if scenario == "reset-control":
        try:
            first = data.recv(65536)
        except (OSError, ssl.SSLError):
            first = b""
        reset(ctrl.sock)
        if first:
            drain(data)
        data.close()
        return False
    drain(data)
    data.close()
    ctrl.say("452 Insufficient storage space" if scenario == "refuse-stored" else "226 Transfer complete")
    return True


def serve(sock, context, scenario):
    ctrl = Control(sock, context)
    ctrl.say("220 Scripted FTP server ready")
    while True:
        line = ctrl.read_command()
        if line is None:
            return
        verb, _, arg = line.partition(" ")
        verb = verb.upper()
        log("COMMAND " + ("PASS ****" if verb == "PASS" else line))
        if scenario == "stall-greeted":
            continue
        if context and not ctrl.secure and verb not in ("AUTH", "QUIT", "FEAT"):
            ctrl.say("530 Please use AUTH TLS first")
        elif verb == "AUTH":
            if not context or arg.upper() != "TLS":
                ctrl.say("504 Not supported")
                continue
            ctrl.say("234 Proceed with negotiation")
            try:
                ctrl.start_tls()
            except (OSError, ssl.SSLError):
                return
        elif verb in PLAIN_REPLIES:
            if verb == "PROT":
                ctrl.protect_data = arg.upper() == "P"
            ctrl.say(PLAIN_REPLIES[verb])
        elif verb == "PASV":
            ctrl.open_passive()
        elif verb in ("STOR", "APPE"):
            if not store(ctrl, scenario):
                return
        elif verb == "QUIT":
            ctrl.say("221 Goodbye")
            return
        else:
            ctrl.say("502 Command not implemented")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "--scenario", required=True, choices=["refuse-store", "reset-control", "stall-greeted", "refuse-stored"]
    )
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--time-limit", type=int, default=120)
    parser.add_argument("--max-connections", type=int, default=8)
    args = parser.parse_args()
    signal.alarm(args.time_limit)

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    log(f"PORT {listener.getsockname()[1]}")
    for _ in range(args.max_connections):
        sock, _ = listener.accept()
        log("CONNECTION")
        sock.settimeout(WAIT)
        try:
            serve(sock, context, args.scenario)
        except (OSError, ssl.SSLError) as e:
            log(f"ERROR {e}")
        finally:
            sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
