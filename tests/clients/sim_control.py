# SPDX-License-Identifier: GPL-2.0-or-later
"""The simulator's control socket, as the client tests use it: one request
line, its "| " data lines, then "OK" or "ERR <reason>". Lines, data and
reasons are escaped to stay on one line (backslash, line feed and carriage
return), as the simulator escapes them."""

import socket

_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r"}
_UNESCAPES = {"\\": "\\", "n": "\n", "r": "\r"}


def escape(text):
    return "".join(_ESCAPES.get(c, c) for c in text)


def unescape(text):
    """Undoes escape(); an unknown escape sequence stays as it is."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in _UNESCAPES:
            out.append(_UNESCAPES[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


class Simulator:
    """One connection per request; a refusal or a closed socket raises
    `failure` (an exception class of the caller's)."""

    def __init__(self, path, failure=RuntimeError):
        self.path = path
        self.failure = failure

    def request(self, line):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(10)
            sock.connect(self.path)
            sock.sendall(escape(line).encode() + b"\n")
            data, buffer = [], b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    raise self.failure("the simulator closed the control socket during " + line)
                buffer += chunk
                while b"\n" in buffer:
                    raw, buffer = buffer.split(b"\n", 1)
                    text = raw.decode("utf-8", "replace")
                    if text.startswith("| "):
                        data.append(unescape(text[2:]))
                    elif text == "OK":
                        return data
                    elif text.startswith("ERR"):
                        raise self.failure("the simulator refused %r: %s" % (line, unescape(text)))

    def console(self, line):
        return self.request("CONSOLE " + line)

    def commands(self):
        """Every API command the client received so far."""
        return self.request("LOG")
