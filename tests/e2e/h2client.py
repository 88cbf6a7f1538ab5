"""A minimal cleartext HTTP/2 client for sending what a hostile peer may: frames built by hand,
header blocks of HPACK literals (no Huffman), bodies sent as the windows allow and never
ended. It reads back what the tests look at: RST_STREAM codes, the status of response heads,
DATA bytes, WINDOW_UPDATEs. Standard library only.

The client announces a header table of 0 bytes, so that the server's response heads hold no
references to a dynamic table and their first field, the status, can be read alone.
"""

import select
import socket
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_HEADER_TABLE_SIZE, SETTINGS_INITIAL_WINDOW_SIZE = 0x1, 0x4
NO_ERROR, REFUSED_STREAM, ENHANCE_YOUR_CALM = 0x0, 0x7, 0xB
MAX_FRAME = 16384
# :status values of the static table (RFC 7541 appendix A).
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def read_hpack_int(block, at, prefix_bits):
    """(value, next offset) of the integer at `at`."""
    limit = (1 << prefix_bits) - 1
    value = block[at] & limit
    at += 1
    if value < limit:
        return value, at
    shift = 0
    while True:
        byte = block[at]
        at += 1
        value += (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def literal(name, value, indexed=False):
    """A literal field with a new name, added to the server's dynamic table when `indexed`."""
    head = b"\x40" if indexed else b"\x00"
    return head + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_head(method, path, extra=()):
    block = b"".join(literal(n, v) for n, v in
                     [(b":method", method), (b":path", path), (b":scheme", b"http"), (b":authority", b"x")])
    return block + b"".join(literal(n, v) for n, v in extra)


def headers_frames(stream, block, end_stream):
    """HEADERS and CONTINUATION frames of at most 16 KiB for one header block."""
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = []
    for i, piece in enumerate(pieces):
        flags = (END_HEADERS if i == len(pieces) - 1 else 0) | (END_STREAM if end_stream and i == 0 else 0)
        out.append(frame(HEADERS if i == 0 else CONTINUATION, flags, stream, piece))
    return b"".join(out)


def status_of(block):
    """The status of a response head sent to a client whose header table holds 0 bytes; None
    when the server wrote it Huffman-coded (three digits are, when that is shorter)."""
    at = 0
    while block[at] & 0xE0 == 0x20:  # dynamic table size updates
        _, at = read_hpack_int(block, at, 5)
    if block[at] & 0x80:
        index, _ = read_hpack_int(block, at, 7)
        return STATIC_STATUS.get(index)
    index, at = read_hpack_int(block, at, 6 if block[at] & 0x40 else 4)
    if index != 8 or block[at] & 0x80:
        return None
    length, at = read_hpack_int(block, at, 7)
    return int(block[at:at + length])


def streams(n, first=1):
    return [first + 2 * i for i in range(n)]


class H2:
    def __init__(self, address, window=None, timeout=30.0):
        self.sock = socket.create_connection(address, timeout=timeout)
        settings = struct.pack(">HI", SETTINGS_HEADER_TABLE_SIZE, 0)
        if window is not None:
            settings += struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, window)
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
        self.inbox = b""
        self.connection_window = 65535
        self.windows = {}
        self.reset = {}       # stream -> RST_STREAM code
        self.heads = {}       # stream -> the response's header block
        self.data = {}        # stream -> DATA bytes received
        self.ended = set()    # streams whose response ended
        self.pings = 0        # PING acknowledgements received
        self.closed = False   # the server ended the connection (GOAWAY or EOF)
        self.sent = {}        # stream -> body bytes sent
        self._block = {}      # stream -> header block being received

    def send(self, data):
        self.sock.sendall(data)

    def pump(self, timeout=0.0):
        """Reads what has arrived and takes in whole frames; False once the server ended the
        connection. Acknowledges SETTINGS and notes resets, heads, DATA and window updates."""
        while not self.closed and select.select([self.sock], [], [], timeout)[0]:
            data = self.sock.recv(1 << 16)
            if not data:
                self.closed = True
                break
            self.inbox += data
            timeout = 0.0
        while len(self.inbox) >= 9:
            length = int.from_bytes(self.inbox[:3], "big")
            if len(self.inbox) < 9 + length:
                break
            kind, flags = self.inbox[3], self.inbox[4]
            stream = int.from_bytes(self.inbox[5:9], "big") & 0x7FFFFFFF
            payload = self.inbox[9:9 + length]
            self.inbox = self.inbox[9 + length:]
            self._take(kind, flags, stream, payload)
        return not self.closed

    def _take(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0, b""))
        elif kind == RST_STREAM:
            self.reset[stream] = int.from_bytes(payload[:4], "big")
        elif kind == PING and flags & ACK:
            self.pings += 1
        elif kind == GOAWAY:
            self.closed = True
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if stream == 0:
                self.connection_window += increment
            else:
                self.windows[stream] = self.windows.get(stream, 65535) + increment
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS and flags & 0x8:  # padded
                payload = payload[1:len(payload) - payload[0]]
            if kind == HEADERS and flags & 0x20:  # priority
                payload = payload[5:]
            self._block[stream] = self._block.get(stream, b"") + payload
            if flags & END_HEADERS:
                self.heads.setdefault(stream, self._block.pop(stream))
            if flags & END_STREAM:
                self.ended.add(stream)
        elif kind == DATA:
            if flags & 0x8:
                payload = payload[1:len(payload) - payload[0]]
            self.data[stream] = self.data.get(stream, 0) + len(payload)
            if flags & END_STREAM:
                self.ended.add(stream)

    def status(self, stream):
        return status_of(self.heads[stream]) if stream in self.heads else None

    def settle(self, timeout=30.0):
        """Waits until the server has taken in everything sent before and sent what that made
        it send: two PINGs, the second sent once the first is acknowledged (the server may send
        an acknowledgement ahead of frames it queued before). False when the connection ended
        or `timeout` passed first."""
        for _ in range(2):
            wanted = self.pings + 1
            self.send(frame(PING, 0, 0, b"settle!!"))
            if not self.wait_for(lambda: self.pings >= wanted, timeout):
                return False
        return True

    def wait_for(self, done, timeout=30.0):
        """Reads frames until `done()` holds; its last value."""
        deadline = time.monotonic() + timeout
        while not done() and time.monotonic() < deadline:
            if not self.pump(0.1):
                break
        return done()

    def open_windows(self, size=1 << 30):
        """Lets the server send: a large initial stream window and a connection window update."""
        self.send(frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, (1 << 31) - 1)) +
                  frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", size)))

    def send_body(self, ids, size, idle_rounds=5):
        """Sends `size` body bytes on each stream as the windows allow, never ending them;
        gives up when no window has opened for `idle_rounds` seconds."""
        left = {s: size for s in ids}
        idle = 0
        while idle < idle_rounds and any(n for s, n in left.items() if s not in self.reset):
            progressed = False
            for s in ids:
                n = 0 if s in self.reset else min(left[s], MAX_FRAME, self.connection_window,
                                                  self.windows.get(s, 65535))
                if n > 0:
                    self.send(frame(DATA, 0, s, b"x" * n))
                    left[s] -= n
                    self.sent[s] = self.sent.get(s, 0) + n
                    self.connection_window -= n
                    self.windows[s] = self.windows.get(s, 65535) - n
                    progressed = True
            idle = 0 if progressed else idle + 1
            if not self.pump(0.0 if progressed else 1.0):
                break

    def close(self):
        self.sock.close()
