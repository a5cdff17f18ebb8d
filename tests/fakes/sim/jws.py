"""The fake Fleet API's check of a signed streaming configuration: a compact JWS with algorithm
"Tesla.SS256" (a Schnorr signature over P-256 and SHA-256), verified with plain integer
arithmetic on the curve, so that it shares nothing with carwatch's signer (OpenSSL).

    claims = verified_claims(token, registered_public_key)   # raises JwsRefused
"""

import base64
import hashlib
import json

# NIST P-256.
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


class JwsRefused(Exception):
    """The token is not a configuration signed by the registered key; the text says why."""


def on_curve(point):
    x, y = point
    return 0 <= x < P and 0 <= y < P and (y * y - (x * x * x + A * x + B)) % P == 0


def _add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return None
    if p1 == p2:
        slope = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        slope = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (slope * slope - x1 - x2) % P
    return x3, (slope * (x1 - x3) - y1) % P


def multiply(k, point):
    result = None
    while k:
        if k & 1:
            result = _add(result, point)
        point = _add(point, point)
        k >>= 1
    return result


def encode(point):
    return b"\x04" + point[0].to_bytes(32, "big") + point[1].to_bytes(32, "big")


def decode(data):
    if len(data) != 65 or data[0] != 4:
        raise JwsRefused("the key is not an uncompressed P-256 point")
    point = (int.from_bytes(data[1:33], "big"), int.from_bytes(data[33:], "big"))
    if not on_curve(point):
        raise JwsRefused("the key is not on P-256")
    return point


def _lv(data):
    return len(data).to_bytes(4, "big") + data


def challenge(nonce_point, public_point, message):
    digest = hashlib.sha256(_lv(encode(G)) + _lv(encode(nonce_point)) +
                            _lv(encode(public_point)) + _lv(message)).digest()
    return int.from_bytes(digest, "big") % N


def _b64url(text):
    if "=" in text:
        raise JwsRefused("a part of the token is padded")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError as e:
        raise JwsRefused(f"a part of the token is not base64url: {e}") from None


def verified_claims(token, registered_key=None):
    """The claims of a valid token; `registered_key` (65 bytes, 04||X||Y) is the application's
    public key, which `iss` must name. Raises JwsRefused with the reason otherwise."""
    parts = token.split(".") if isinstance(token, str) else []
    if len(parts) != 3:
        raise JwsRefused("not a compact JWS")
    try:
        header = json.loads(_b64url(parts[0]))
        claims = json.loads(_b64url(parts[1]))
    except (ValueError, UnicodeDecodeError) as e:
        raise JwsRefused(f"header or claims are not JSON: {e}") from None
    if not isinstance(header, dict) or header.get("alg") != "Tesla.SS256":
        raise JwsRefused("the algorithm is not Tesla.SS256")
    if not isinstance(claims, dict):
        raise JwsRefused("the claims are not an object")
    try:
        issuer = base64.b64decode(claims.get("iss", ""), validate=True)
    except ValueError:
        raise JwsRefused("iss is not standard base64") from None
    public_point = decode(issuer)
    if registered_key is not None and issuer != registered_key:
        raise JwsRefused("iss is not the application's registered key")
    signature = _b64url(parts[2])
    if len(signature) != 96:
        raise JwsRefused(f"the signature has {len(signature)} bytes, not 96")
    nonce_point = (int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:64], "big"))
    s = int.from_bytes(signature[64:], "big")
    message = (parts[0] + "." + parts[1]).encode("ascii")
    c = challenge(nonce_point, public_point, message)
    if _add(multiply(s, G), multiply(c, public_point)) != nonce_point:
        raise JwsRefused("the signature does not verify")
    return claims


def public_key_of_pem(pem):
    """The 65-byte point of a PEM "PUBLIC KEY" on P-256 (its SubjectPublicKeyInfo ends with it)."""
    body = "".join(line for line in pem.strip().splitlines() if not line.startswith("-----"))
    der = base64.b64decode(body)
    point = der[-65:]
    decode(point)
    return point
