"""Compact JWS (RS256), public-key texts and the protocol's raw RSA.

The JWS code is written here over python3-cryptography rather than taken from a JWT
library, so that the service decides exactly what it accepts: verification demands the
header {"typ": "JWT", "alg": "RS256"} and never takes the algorithm from the token.
"""

import base64
import binascii
import hashlib
import hmac
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

JWS_HEADER = {"typ": "JWT", "alg": "RS256"}


# --- Base64 ---------------------------------------------------------------------------------

def b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    """Strict base64url without padding; raises ValueError on anything else."""
    if isinstance(text, str):
        text = text.encode("ascii")
    if b"=" in text or len(text) % 4 == 1:
        raise ValueError("not unpadded base64url")
    try:
        return base64.b64decode(text + b"=" * (-len(text) % 4), altchars=b"-_", validate=True)
    except binascii.Error as e:
        raise ValueError(str(e)) from e


def b64_decode(text):
    """Strict standard Base64 with padding; raises ValueError on anything else."""
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as e:
        raise ValueError(str(e)) from e


def compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


# --- Public-key texts -----------------------------------------------------------------------

def public_key_text(public_key):
    """Base64 of the DER SubjectPublicKeyInfo: 392 characters for RSA-2048."""
    der = public_key.public_bytes(serialization.Encoding.DER,
                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode("ascii")


def load_public_key_text(text):
    """Reads a SubjectPublicKeyInfo (or PKCS#1) as Base64 DER or PEM; raises ValueError."""
    text = text.strip()
    try:
        if text.startswith("-----BEGIN"):
            key = serialization.load_pem_public_key(text.encode("ascii"))
        else:
            key = serialization.load_der_public_key(b64_decode(text))
    except Exception as e:  # the parsers raise several types for malformed input
        raise ValueError("not a public key: %s" % e) from e
    if not isinstance(key, rsa.RSAPublicKey):
        raise ValueError("not an RSA public key")
    return key


# --- Compact JWS ----------------------------------------------------------------------------

def sign_jws(claims, private_key, header=None):
    signing_input = (b64url_encode(compact_json(header or JWS_HEADER)) + "." +
                     b64url_encode(compact_json(claims)))
    signature = private_key.sign(signing_input.encode("ascii"), padding.PKCS1v15(),
                                 hashes.SHA256())
    return signing_input + "." + b64url_encode(signature)


def decode_jws(token):
    """Header and claims without any check of the signature; raises ValueError."""
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError("a compact JWS has three parts, this text has %d" % len(parts))
    try:
        header = json.loads(b64url_decode(parts[0]).decode("utf-8"))
        claims = json.loads(b64url_decode(parts[1]).decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError("header or claims are not JSON: %s" % e) from e
    if not isinstance(header, dict) or not isinstance(claims, dict):
        raise ValueError("header or claims are not JSON objects")
    return header, claims


class Verification:
    """Outcome of a JWS check: the decoded parts when they decode, and why it failed."""

    def __init__(self, verified, header=None, claims=None, reason=""):
        self.verified = verified
        self.header = header
        self.claims = claims
        self.reason = reason


def verify_jws(token, public_key):
    try:
        header, claims = decode_jws(token)
    except ValueError as e:
        return Verification(False, reason=str(e))
    if header != JWS_HEADER:
        return Verification(False, header, claims, "header is not %s" % json.dumps(JWS_HEADER))
    if public_key is None:
        return Verification(False, header, claims, "no public key known for the signer")
    head, body, signature = token.split(".")
    try:
        public_key.verify(b64url_decode(signature), (head + "." + body).encode("ascii"),
                          padding.PKCS1v15(), hashes.SHA256())
    except (InvalidSignature, ValueError):
        return Verification(False, header, claims, "signature does not verify")
    return Verification(True, header, claims)


# Tokens that a correct client must refuse; the control channel scripts them.

def alg_none_token(claims):
    return (b64url_encode(compact_json({"typ": "JWT", "alg": "none"})) + "." +
            b64url_encode(compact_json(claims)) + ".")


def hs256_token(claims, secret):
    # Keyed with the service's public-key text: the classic algorithm-confusion forgery.
    signing_input = (b64url_encode(compact_json({"typ": "JWT", "alg": "HS256"})) + "." +
                     b64url_encode(compact_json(claims)))
    mac = hmac.new(secret, signing_input.encode("ascii"), hashlib.sha256).digest()
    return signing_input + "." + b64url_encode(mac)


def five_part_token(claims, private_key):
    # A good RS256 token with two more parts, shaped like a compact JWE.
    return sign_jws(claims, private_key) + "." + b64url_encode(b"{}") + "." + b64url_encode(
        b"extra")


# --- Device signature of the log upload ------------------------------------------------------

def verify_pkcs1_sha256(data, signature_text, public_key):
    try:
        public_key.verify(b64_decode(signature_text), data, padding.PKCS1v15(), hashes.SHA256())
        return True
    except (InvalidSignature, ValueError):
        return False


# --- Raw RSA (no padding) --------------------------------------------------------------------

def _block_size(key):
    return (key.key_size + 7) // 8


def raw_encrypt(data, public_key):
    """Puts `data` at the start of one block, zero bytes after it, and returns m^e mod n.

    The device reads the decrypted block up to its first zero byte, so the text goes first
    and must itself hold no zero byte.
    """
    numbers = public_key.public_numbers()
    size = _block_size(public_key)
    if len(data) > size:
        raise ValueError("%d bytes do not fit a %d-byte block" % (len(data), size))
    if b"\0" in data:
        raise ValueError("the device would stop reading at the zero byte inside the text")
    m = int.from_bytes(data + b"\0" * (size - len(data)), "big")
    if m >= numbers.n:
        raise ValueError("the block is not below the modulus")
    return pow(m, numbers.e, numbers.n).to_bytes(size, "big")


def raw_encrypt_text(text, public_key):
    """Base64 of the raw RSA block holding the text: "otp_counter" and "enc_sid"."""
    return base64.b64encode(raw_encrypt(text.encode("utf-8"), public_key)).decode("ascii")


def raw_decrypt(ciphertext, private_key):
    """c^d mod n as one block of the key's size."""
    numbers = private_key.private_numbers()
    n = numbers.public_numbers.n
    size = _block_size(private_key)
    if len(ciphertext) > size:
        raise ValueError("%d bytes are more than one %d-byte block" % (len(ciphertext), size))
    c = int.from_bytes(ciphertext, "big")
    if c >= n:
        raise ValueError("the ciphertext is not below the modulus")
    return pow(c, numbers.d, n).to_bytes(size, "big")


class RawText:
    """A text recovered from a raw RSA block and where the sender had put it."""

    def __init__(self, text, layout):
        self.text = text
        self.layout = layout  # "start": text then zero bytes; "end": zero bytes then text


def raw_decrypt_text(text_b64, private_key):
    """Reads "enc_count_reg_id": Base64 of a raw RSA block; raises ValueError.

    Two layouts are in use for a text shorter than the block, and both are accepted: the
    text at the start followed by zero bytes, or the text as a big-endian number (zero
    bytes first). The result says which one the sender chose.
    """
    block = raw_decrypt(b64_decode(text_b64), private_key)
    if block[0] != 0:
        layout, body = "start", block.split(b"\0", 1)[0]
    else:
        layout, body = "end", block.lstrip(b"\0")
        if b"\0" in body:
            raise ValueError("zero bytes inside the decrypted text")
    try:
        return RawText(body.decode("utf-8"), layout)
    except UnicodeDecodeError as e:
        raise ValueError("the decrypted block is not UTF-8 text") from e
