"""Test certificate authority and server certificate, made with the openssl command line."""
import os
import secrets
import subprocess
from dataclasses import dataclass

CA_FILE = "ca.pem"
CERT_FILE = "server.pem"
KEY_FILE = "server.key"

# Short-lived on purpose: the authority exists for one test run.
_DAYS = "7"
_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

_SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""


@dataclass(frozen=True)
class CertFiles:
    ca_file: str    # the authority's certificate: the trust anchor the client is given
    cert_file: str  # the server's certificate
    key_file: str   # the server's private key


def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.decode(errors='replace').strip()}")


def cert_files(directory):
    d = os.path.abspath(directory)
    return CertFiles(os.path.join(d, CA_FILE), os.path.join(d, CERT_FILE), os.path.join(d, KEY_FILE))


def ensure_certificates(directory):
    """Makes a new authority and a server certificate for 127.0.0.1 and localhost in the folder,
    unless all three files are there already (a restarted stand-in keeps the clients' trust).

    The authority's key only lives until the server certificate is signed: nothing else can ever be
    issued under it."""
    os.makedirs(directory, exist_ok=True)
    files = cert_files(directory)
    if all(os.path.isfile(p) for p in (files.ca_file, files.cert_file, files.key_file)):
        return files
    d = os.path.dirname(files.ca_file)
    ca_key = os.path.join(d, "ca.key")
    csr = os.path.join(d, "server.csr")
    ext = os.path.join(d, "server.ext")
    old_umask = os.umask(0o077)  # private keys readable by the owner only
    try:
        _openssl("req", "-x509", *_EC_KEY, "-keyout", ca_key, "-out", files.ca_file, "-days", _DAYS,
                 "-subj", "/CN=Korvane77 stand-in test CA " + secrets.token_hex(4),
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        _openssl("req", "-new", *_EC_KEY, "-keyout", files.key_file, "-out", csr,
                 "-subj", "/CN=127.0.0.1", cwd=d)
        with open(ext, "w") as f:
            f.write(_SERVER_EXTENSIONS)
        _openssl("x509", "-req", "-in", csr, "-CA", files.ca_file, "-CAkey", ca_key,
                 "-set_serial", "0x" + secrets.token_hex(16), "-days", _DAYS, "-sha256",
                 "-extfile", ext, "-out", files.cert_file, cwd=d)
    finally:
        os.umask(old_umask)
        for path in (ca_key, csr, ext):
            if os.path.exists(path):
                os.remove(path)
    os.chmod(files.ca_file, 0o644)
    os.chmod(files.cert_file, 0o644)
    return files
