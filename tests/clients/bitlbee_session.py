#!/usr/bin/env python3
"""Drives a private bitlbee over IRC: adds and enables a Skype account and
waits until the expected contacts show in "blist all".

Exit status 0 when every expected contact is listed, 1 otherwise; the IRC
transcript is printed on failure.
"""

import argparse
import re
import socket
import sys
import time

BLIST_END = re.compile(r"^\d+ buddies \(")


class Irc:
    def __init__(self, port, deadline):
        self.deadline = deadline
        self.buffer = b""
        self.transcript = []
        self.port = port
        self.sock = None

    def connect(self):
        """Connects, waiting while bitlbee is still starting."""
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=1)
                return
            except OSError:
                if time.monotonic() >= self.deadline:
                    raise
                time.sleep(0.05)

    def send(self, line):
        self.transcript.append(">> " + line)
        self.sock.sendall((line + "\r\n").encode())

    def say(self, text):
        self.send("PRIVMSG &bitlbee :" + text)

    def lines(self):
        """Incoming lines until the deadline; answers server pings."""
        while time.monotonic() < self.deadline:
            while b"\n" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\n", 1)
                line = raw.rstrip(b"\r").decode("utf-8", "replace")
                self.transcript.append("<< " + line)
                if line.startswith("PING "):
                    self.send("PONG " + line[5:])
                    continue
                yield line
            self.sock.settimeout(max(0.05, min(1.0, self.deadline - time.monotonic())))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise ConnectionError("bitlbee closed the connection")
            self.buffer += data

    def root_says(self):
        """Texts that bitlbee's root user writes to us or to &bitlbee."""
        for line in self.lines():
            match = re.match(r"^:root!\S+ (?:PRIVMSG|NOTICE) \S+ :(.*)$", line)
            if match:
                yield match.group(1)

    def wait_for(self, wanted, failure=None):
        for text in self.root_says():
            if wanted in text:
                return text
            if failure is not None and re.search(failure, text):
                raise RuntimeError("bitlbee said: " + text)
        raise TimeoutError("no '%s' from bitlbee" % wanted)


def listed_handles(irc):
    """Runs "blist all" once and returns the words of its rows."""
    irc.say("blist all")
    words = set()
    for text in irc.root_says():
        if BLIST_END.match(text):
            return words
        words.update(text.split())
    raise TimeoutError("no end of the buddy list")


def run(args):
    irc = Irc(args.port, time.monotonic() + args.timeout)
    try:
        irc.connect()
        irc.send("NICK tester")
        irc.send("USER tester 0 * :tester")
        for line in irc.lines():
            if " 001 " in line:
                break
        irc.send("JOIN &bitlbee")
        irc.say("account add %s %s x" % (args.protocol, args.account))
        irc.wait_for("Account successfully added", failure=r"(?i)error|unknown")
        irc.say("account 0 on")
        irc.wait_for("Logged in", failure=r"(?i)couldn't|could not|signing off|logged out|error")
        missing = set(args.expect)
        while missing:
            missing -= listed_handles(irc)
            if missing:
                time.sleep(0.2)
        irc.say("account 0 off")
        irc.send("QUIT :done")
        print("bitlbee lists " + ", ".join(args.expect))
        return 0
    except (OSError, RuntimeError, TimeoutError, ConnectionError) as error:
        print("FAILED: %s" % error, file=sys.stderr)
        print("\n".join(irc.transcript), file=sys.stderr)
        return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--protocol", default="morvenhale-skype")
    parser.add_argument("--account", default="testuser")
    parser.add_argument("--expect", nargs="+", required=True)
    parser.add_argument("--timeout", type=float, default=20)
    sys.exit(run(parser.parse_args()))


if __name__ == "__main__":
    main()
