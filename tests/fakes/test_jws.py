#!/usr/bin/env python3
"""The fake Fleet API's verifier of signed streaming configurations, on the scheme's published
vectors and on tokens altered one part at a time.

    python3 tests/fakes/test_jws.py
"""

import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim import jws  # noqa: E402

VECTOR_KEY = bytes.fromhex(
    "04775e2ef570d292df424c09f70e7d95678d5ce78124acb3f9375b198a4da9f9e9f0cc6d880e2e606e9b01b0fa6"
    "2c6150e371aa5d8f7f09cc9e1bd3a1b449893ec")
VECTOR_TOKEN = (
    "eyJhbGciOiJUZXNsYS5TUzI1NiIsInR5cCI6IkpXVCJ9.eyJhdWQiOiJjb20udGVzbGEudmVoaWNsZS5NM1RFUkFTSElNQUJ"
    "VQ0swMSIsImZvbyI6ImJhciIsImlzcyI6IkJIZGVMdlZ3MHBMZlFrd0o5dzU5bFdlTlhPZUJKS3l6K1RkYkdZcE5xZm5wOE1"
    "4dGlBNHVZRzZiQWJENllzWVZEamNhcGRqMzhKeko0YjA2RzBTWWsrdz0ifQ.4Xq2tsynDYOhLBWpnqLJfsAzdOqTOwHkVowI4"
    "7A-yzVXIQHaawObJvAYRoRs61oVwWiEQ7XYXG8WE_Vz_49eVirAV9NGKymj3HBTTjN5DmViWmFzfaIOXRWKJlE--vzU")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Verifier(unittest.TestCase):
    def test_published_token_verifies(self):
        claims = jws.verified_claims(VECTOR_TOKEN, VECTOR_KEY)
        self.assertEqual(claims["foo"], "bar")
        self.assertEqual(claims["aud"], "com.tesla.vehicle.M3TERASHIMABUCK01")

    def test_published_raw_signature_verifies(self):
        # Key 3·2^248 signing "hello world": s·G + c·A must land on R.
        public = jws.multiply(3 << 248, jws.G)
        sig = bytes.fromhex(
            "7cfdbeb5baa730540401550bdefa20976453e8539ae4b2f26ce33125801a08f9"
            "0ed20c3d846497ff82cc9772e3db4703982f47bd0b0b89dfb9a49cd2e5240546"
            "02b1e05fbf95f5686faea7a5809eb92f5ecc22eae74ceccc5e2a65dd67ff20fc")
        r = (int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:64], "big"))
        s = int.from_bytes(sig[64:], "big")
        c = jws.challenge(r, public, b"hello world")
        self.assertEqual(jws._add(jws.multiply(s, jws.G), jws.multiply(c, public)), r)

    def test_altered_tokens_are_refused_with_a_reason(self):
        head, claims, sig = VECTOR_TOKEN.split(".")
        raw = bytearray(base64.urlsafe_b64decode(sig + "=="))
        raw[-1] ^= 1
        other_claims = b64url(base64.urlsafe_b64decode(claims + "==").replace(b"bar", b"baz"))
        es256 = b64url(b'{"alg":"ES256"}')
        cases = {
            "signature": (f"{head}.{claims}.{b64url(bytes(raw))}", "does not verify"),
            "claims": (f"{head}.{other_claims}.{sig}", "does not verify"),
            "algorithm": (f"{es256}.{claims}.{sig}", "Tesla.SS256"),
            "short signature": (f"{head}.{claims}.{sig[:-8]}", "not 96"),
            "two parts": (f"{head}.{claims}", "compact JWS"),
            "padding": (f"{head}.{claims}.{sig}==", "padded"),
        }
        for name, (token, reason) in cases.items():
            with self.subTest(name):
                with self.assertRaises(jws.JwsRefused) as refused:
                    jws.verified_claims(token, VECTOR_KEY)
                self.assertIn(reason, str(refused.exception))

    def test_another_registered_key_is_refused(self):
        other = jws.encode(jws.multiply(7, jws.G))
        with self.assertRaises(jws.JwsRefused) as refused:
            jws.verified_claims(VECTOR_TOKEN, other)
        self.assertIn("registered key", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
