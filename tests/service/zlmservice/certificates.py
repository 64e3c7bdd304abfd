"""Test certificate authorities and the leaf certificates of the HTTPS listeners.

Everything is made fresh at start in a temporary folder, so no key outlives one run.
The pinned texts are what the client compares: Base64 (standard alphabet, padded, one
line) of the DER SubjectPublicKeyInfo of the leaf's key.
"""

import concurrent.futures
import datetime
import ipaddress
import os
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from . import tokens

LOCALHOST_NAMES = (["localhost"], [ipaddress.ip_address("127.0.0.1")])
WRONG_HOST_NAMES = (["wrong.invalid"], [])

# Listener name -> (key name, issuing CA, (DNS names, IP addresses)).
LEAVES = {
    "primary": ("primary", "test", LOCALHOST_NAMES),
    "backup": ("backup", "test", LOCALHOST_NAMES),
    "unpinned": ("unpinned", "test", LOCALHOST_NAMES),
    "wronghost": ("primary", "test", WRONG_HOST_NAMES),
    "untrusted": ("primary", "untrusted", LOCALHOST_NAMES),
    "expired": ("primary", "test", LOCALHOST_NAMES),
}
# Listeners whose certificate's validity ended before the service started.
EXPIRED_LEAVES = {"expired"}


# The keys that a certificate set needs, besides the service's own.
KEY_NAMES = ("test-ca", "untrusted-ca", "primary", "backup", "unpinned")


def generate_rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def generate_rsa_keys(names):
    """One RSA-2048 key per name. OpenSSL runs without the interpreter lock, so the keys are
    made side by side: one at a time they take seconds."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(names)) as pool:
        return dict(zip(names, pool.map(lambda _: generate_rsa_key(), names)))


@dataclass
class Authority:
    key: object
    certificate: x509.Certificate
    pem_file: str


@dataclass
class Leaf:
    name: str
    key: object
    certificate: x509.Certificate
    cert_file: str
    key_file: str


def _name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Zelmor local service"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _validity(builder, expired=False):
    # A day in the past absorbs clock differences between the processes of one run.
    now = datetime.datetime.now(datetime.timezone.utc)
    if expired:
        return builder.not_valid_before(now - datetime.timedelta(days=30)).not_valid_after(
            now - datetime.timedelta(days=1))
    return builder.not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(
        now + datetime.timedelta(days=30))


def _write(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def make_authority(folder, file_name, common_name, key):
    builder = x509.CertificateBuilder().subject_name(_name(common_name)).issuer_name(
        _name(common_name)).public_key(key.public_key()).serial_number(
            x509.random_serial_number())
    builder = _validity(builder)
    builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
    builder = builder.add_extension(
        x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                      data_encipherment=False, key_agreement=False, key_cert_sign=True,
                      crl_sign=True, encipher_only=False, decipher_only=False),
        critical=True)
    builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                                    critical=False)
    certificate = builder.sign(key, hashes.SHA256())
    path = os.path.join(folder, file_name)
    _write(path, certificate.public_bytes(serialization.Encoding.PEM), 0o644)
    return Authority(key, certificate, path)


def make_leaf(folder, name, key, authority, names, expired=False):
    dns_names, addresses = names
    builder = x509.CertificateBuilder().subject_name(_name(dns_names[0])).issuer_name(
        authority.certificate.subject).public_key(key.public_key()).serial_number(
            x509.random_serial_number())
    builder = _validity(builder, expired)
    builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None),
                                    critical=True)
    builder = builder.add_extension(
        x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                      data_encipherment=False, key_agreement=False, key_cert_sign=False,
                      crl_sign=False, encipher_only=False, decipher_only=False),
        critical=True)
    builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                    critical=False)
    alt_names = [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(a) for a in addresses]
    builder = builder.add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
    builder = builder.add_extension(
        x509.AuthorityKeyIdentifier.from_issuer_public_key(authority.key.public_key()),
        critical=False)
    certificate = builder.sign(authority.key, hashes.SHA256())
    cert_file = os.path.join(folder, name + ".crt")
    key_file = os.path.join(folder, name + ".key")
    _write(cert_file, certificate.public_bytes(serialization.Encoding.PEM), 0o644)
    _write(key_file, key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return Leaf(name, key, certificate, cert_file, key_file)


class CertificateSet:
    """The two authorities, the three listener keys and one leaf per listener."""

    def __init__(self, folder, keys):
        """`keys` holds a private key for every name of KEY_NAMES."""
        self.folder = folder
        self.authorities = {
            "test": make_authority(folder, "ca.pem", "Zelmor Test CA", keys["test-ca"]),
            "untrusted": make_authority(folder, "untrusted-ca.pem", "Zelmor Untrusted CA",
                                        keys["untrusted-ca"]),
        }
        self.keys = {name: keys[name] for name in ("primary", "backup", "unpinned")}
        self.leaves = {}
        for listener, (key_name, authority, names) in LEAVES.items():
            self.leaves[listener] = make_leaf(folder, listener, self.keys[key_name],
                                              self.authorities[authority], names,
                                              expired=listener in EXPIRED_LEAVES)

    @property
    def ca_file(self):
        return self.authorities["test"].pem_file

    @property
    def untrusted_ca_file(self):
        return self.authorities["untrusted"].pem_file

    def pin(self, key_name):
        return tokens.public_key_text(self.keys[key_name].public_key())
