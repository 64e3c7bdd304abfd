"""Decryption of the device's posture token, a compact JWE (RFC 7516).

The service accepts exactly what the device makes: the protected header
{"alg": "RSA-OAEP-256" or "RSA1_5", "enc": "A256CBC-HS512"} with no other member, the content
key wrapped to the service key (RSA-OAEP-256 is RSAES-OAEP with SHA-256 and MGF1-SHA-256;
RSA1_5 is RSAES-PKCS1-v1_5, which devices below system version 10 use), and AES-256-CBC with
HMAC-SHA-512 for the content (RFC 7518 section 5.2.5). Written here over python3-cryptography
rather than taken from a JOSE library, so that the service decides what it accepts.

Use from a request handler, e.g. "validate_device_posture", with the service's private key:

    from . import jwe
    try:
        document = json.loads(jwe.decrypt(ctx.request["posture"], ctx.state.service_key))
    except ValueError as e:   # every refusal, with its reason as the text
        ...

`decrypt` gives the plaintext bytes (the posture document's UTF-8 text) or raises ValueError.
"""

import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import padding as block_padding
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .tokens import b64url_decode

KEY_MANAGEMENT = ("RSA-OAEP-256", "RSA1_5")
CONTENT_ENCRYPTION = "A256CBC-HS512"
KEY_LENGTH = 64
IV_LENGTH = 16
TAG_LENGTH = 32


def _unique_members(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError("the protected header repeats a member")
    return dict(pairs)


def _header(encoded, allowed):
    try:
        header = json.loads(b64url_decode(encoded).decode("utf-8"),
                            object_pairs_hook=_unique_members)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError("the protected header is not JSON: %s" % e) from e
    if not isinstance(header, dict) or set(header) != {"alg", "enc"}:
        raise ValueError("the protected header must hold exactly \"alg\" and \"enc\"")
    if header["alg"] not in allowed:
        raise ValueError("\"alg\" %r is not accepted" % (header["alg"],))
    if header["enc"] != CONTENT_ENCRYPTION:
        raise ValueError("\"enc\" %r is not accepted" % (header["enc"],))
    return header


def _tag(mac_key, aad, iv, ciphertext):
    al = (len(aad) * 8).to_bytes(8, "big")
    return hmac.new(mac_key, aad + iv + ciphertext + al, hashlib.sha512).digest()[:TAG_LENGTH]


def content_encrypt(key, iv, aad, plaintext):
    """(ciphertext, tag) of A256CBC-HS512 with the given 64-byte key and 16-byte IV."""
    if len(key) != KEY_LENGTH or len(iv) != IV_LENGTH:
        raise ValueError("A256CBC-HS512 takes a 64-byte key and a 16-byte IV")
    padder = block_padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    return ciphertext, _tag(key[:32], aad, iv, ciphertext)


def content_decrypt(key, iv, aad, ciphertext, tag):
    """The plaintext of A256CBC-HS512; the tag is checked in constant time before anything
    is decrypted. Raises ValueError."""
    if len(key) != KEY_LENGTH or len(iv) != IV_LENGTH or len(tag) != TAG_LENGTH:
        raise ValueError("wrong length of content key, initialization vector or tag")
    if not ciphertext or len(ciphertext) % 16:
        raise ValueError("the ciphertext is not a whole number of AES blocks")
    if not hmac.compare_digest(_tag(key[:32], aad, iv, ciphertext), tag):
        raise ValueError("the authentication tag does not match")
    decryptor = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = block_padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()  # ValueError on bad padding


def _unwrap(alg, encrypted_key, private_key):
    if alg == "RSA-OAEP-256":
        try:
            return private_key.decrypt(encrypted_key, padding.OAEP(
                mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
        except ValueError as e:
            raise ValueError("the content key does not decrypt") from e
    # RSA1_5: a failed unwrap must look like a failed tag, or the answers become a padding
    # oracle (RFC 7516 section 11.5); go on with a random key instead.
    try:
        key = private_key.decrypt(encrypted_key, padding.PKCS1v15())
    except ValueError:
        key = b""
    return key if len(key) == KEY_LENGTH else os.urandom(KEY_LENGTH)


def decrypt(token, private_key, algorithms=KEY_MANAGEMENT):
    """The plaintext bytes of the compact JWE `token` (text) for `private_key` (an RSA private
    key of python3-cryptography). `algorithms` narrows the accepted "alg" values. Raises
    ValueError with the reason for any other token."""
    if isinstance(token, bytes):
        token = token.decode("ascii", errors="replace")
    if not isinstance(token, str):
        raise ValueError("the token is not text")
    parts = token.split(".")
    if len(parts) != 5:
        raise ValueError("a compact JWE has five parts, this text has %d" % len(parts))
    header = _header(parts[0], algorithms)
    encrypted_key, iv, ciphertext, tag = (b64url_decode(p) for p in parts[1:])
    if len(encrypted_key) != (private_key.key_size + 7) // 8:
        raise ValueError("the encrypted key is not one RSA block")
    key = _unwrap(header["alg"], encrypted_key, private_key)
    if len(key) != KEY_LENGTH:
        raise ValueError("the content key is not 64 bytes")
    return content_decrypt(key, iv, parts[0].encode("ascii"), ciphertext, tag)
