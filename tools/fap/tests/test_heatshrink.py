"""The icon compressor: its streams decode back to their input, a hand-made stream decodes as
the bit layout says, and broken streams are refused."""

import random
import unittest

import heatshrink
from tests.support import CORVASH_ICON, VELLANO_ICON


class RoundTrip(unittest.TestCase):
    def test_restores_every_input(self):
        rng = random.Random(7)
        cases = [
            ("empty", b""),
            ("one byte", b"\x5a"),
            ("Vellano's icon", VELLANO_ICON),
            ("Corvash's icon", CORVASH_ICON),
            ("run longer than one back-reference", b"\x00" * 40),
            ("repeat farther back than the window", bytes(rng.randrange(256) for _ in range(300)) * 2),
            ("random bytes", bytes(rng.randrange(256) for _ in range(200))),
            ("short alphabet", bytes(rng.choice(b"ab") for _ in range(200))),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.assertEqual(heatshrink.decode(heatshrink.encode(data)), data)

    def test_references_shrink_repetitive_input(self):
        self.assertLess(len(heatshrink.encode(b"\x00" * 40)), 8)

    def test_icons_compress_to_the_expected_lengths(self):
        # The stored-form rule turns on these lengths: Vellano's 16-byte stream is kept,
        # Corvash's 18-byte one loses to the raw form (see test_manifest).
        self.assertEqual(len(heatshrink.encode(VELLANO_ICON)), 16)
        self.assertEqual(len(heatshrink.encode(CORVASH_ICON)), 18)


class Decoding(unittest.TestCase):
    def test_hand_made_stream(self):
        # literal 'a' = 1 01100001; back-reference distance 1, length 3 = 0 00000000 0010;
        # 22 bits, padded with two zero bits: 10110000 10000000 00001000.
        self.assertEqual(heatshrink.decode(bytes([0xB0, 0x80, 0x08])), b"aaaa")

    def test_encoder_writes_the_same_layout(self):
        self.assertEqual(heatshrink.encode(b"aaaa"), bytes([0xB0, 0x80, 0x08]))

    def test_broken_streams_are_refused(self):
        cases = [
            ("reference before the start", bytes([0x00, 0x00])),
            ("literal cut short", bytes([0xFF])),
        ]
        for name, stream in cases:
            with self.subTest(name):
                with self.assertRaises(heatshrink.HeatshrinkError):
                    heatshrink.decode(stream)


if __name__ == "__main__":
    unittest.main()
