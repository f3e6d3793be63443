"""Heatshrink (LZSS) encoder and decoder for the firmware's compressed icon form.

The stream is read most significant bit first. A literal is a 1 bit followed by the byte's 8
bits; a back-reference is a 0 bit, then the distance minus one in WINDOW_BITS bits, then the
length minus one in LOOKAHEAD_BITS bits. The last byte is padded with zero bits. The firmware
decodes with a window of 2^8 and a lookahead of 2^4, so those are the defaults.

The encoder chooses the cheapest parse (by bit count) rather than the first match it finds, and
refers only to bytes it has already emitted, so any conforming decoder restores the input. The
decoder here is the tests' proof of that; the firmware brings its own.
"""

WINDOW_BITS = 8
LOOKAHEAD_BITS = 4


class HeatshrinkError(Exception):
    """A compressed stream that does not decode."""


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.current = 0
        self.count = 0

    def put(self, value, bits):
        for shift in range(bits - 1, -1, -1):
            self.current = (self.current << 1) | ((value >> shift) & 1)
            self.count += 1
            if self.count == 8:
                self.out.append(self.current)
                self.current = 0
                self.count = 0

    def finish(self):
        if self.count:
            self.out.append(self.current << (8 - self.count))
            self.current = 0
            self.count = 0
        return bytes(self.out)


def _match_length(data, position, distance, limit):
    length = 0
    while length < limit and data[position + length] == data[position + length - distance]:
        length += 1
    return length


def encode(data, window_bits=WINDOW_BITS, lookahead_bits=LOOKAHEAD_BITS):
    """Compresses data; returns the bit stream, padded to whole bytes."""
    data = bytes(data)
    size = len(data)
    literal_bits = 1 + 8
    reference_bits = 1 + window_bits + lookahead_bits
    max_distance = 1 << window_bits
    max_length = 1 << lookahead_bits
    # cost[i]: fewest bits that encode data[i:]; step[i]: (distance, length), distance 0 a literal.
    cost = [0] * (size + 1)
    step = [(0, 1)] * size
    for position in range(size - 1, -1, -1):
        best = literal_bits + cost[position + 1]
        choice = (0, 1)
        limit = min(max_length, size - position)
        for distance in range(1, min(position, max_distance) + 1):
            longest = _match_length(data, position, distance, limit)
            for length in range(2, longest + 1):
                bits = reference_bits + cost[position + length]
                if bits < best:
                    best = bits
                    choice = (distance, length)
        cost[position] = best
        step[position] = choice
    writer = _BitWriter()
    position = 0
    while position < size:
        distance, length = step[position]
        if distance == 0:
            writer.put(1, 1)
            writer.put(data[position], 8)
        else:
            writer.put(0, 1)
            writer.put(distance - 1, window_bits)
            writer.put(length - 1, lookahead_bits)
        position += length
    return writer.finish()


def decode(stream, window_bits=WINDOW_BITS, lookahead_bits=LOOKAHEAD_BITS):
    """Restores the bytes that encode() compressed; raises HeatshrinkError on a bad stream."""
    stream = bytes(stream)
    total = len(stream) * 8
    position = 0

    def take(bits):
        nonlocal position
        value = 0
        for _ in range(bits):
            byte = stream[position >> 3]
            value = (value << 1) | ((byte >> (7 - (position & 7))) & 1)
            position += 1
        return value

    def padding_only():
        remaining = total - position
        return remaining < 8 and take_peek(remaining) == 0

    def take_peek(bits):
        nonlocal position
        saved = position
        value = take(bits)
        position = saved
        return value

    out = bytearray()
    while position < total:
        if padding_only():
            break
        if take(1):
            if total - position < 8:
                raise HeatshrinkError(f"literal cut short at bit {position}")
            out.append(take(8))
            continue
        if total - position < window_bits + lookahead_bits:
            raise HeatshrinkError(f"back-reference cut short at bit {position}")
        distance = take(window_bits) + 1
        length = take(lookahead_bits) + 1
        if distance > len(out):
            raise HeatshrinkError(
                f"back-reference {distance} bytes back at output byte {len(out)}, before the start"
            )
        for _ in range(length):
            out.append(out[-distance])
    return bytes(out)
