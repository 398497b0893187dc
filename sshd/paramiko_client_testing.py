"""Sign-in attempts OpenSSH's client will not make, with paramiko, for the
SSH server's tests.

    paramiko_client_testing.py PORT USER ATTEMPT...

Each ATTEMPT is made in turn on one connection and prints one line:
"success", "failure" (the server refused and the connection stays) or
"closed" (the server closed the connection); after "closed" nothing more is
tried. The ATTEMPT "window-change" (once signed in) opens a session with a
terminal and sends a window change that wants a reply: the line is the
reply, or "no reply" after a minute. Any other ATTEMPT is KIND:ARG, where
KIND is
  key       the private key file ARG, signed as paramiko does
  sha1      the RSA key file ARG, signed with SHA-1 ("ssh-rsa")
  zero      the key file ARG with an all-zero signature
  sk        a security key (sk-ssh-ed25519) from the 32-byte hex seed ARG,
            its signature without the user-presence flag
  sk-ecdsa  the same as sk-ecdsa-sha2-nistp256

    paramiko_client_testing.py --sk-line KIND SEED

prints the keys-file line of such a security key.
"""
import hashlib
import socket
import sys

import paramiko
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from paramiko.message import Message

APPLICATION = b"ssh:"


class SecurityKey(paramiko.PKey):
    """A security key held in software: what a test needs of one."""

    def __init__(self, kind, seed):
        self.kind = kind
        self.public_blob = None
        if kind == "sk":
            self.name = "sk-ssh-ed25519@openssh.com"
            self.priv = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
            self.point = self.priv.public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        else:
            self.name = "sk-ecdsa-sha2-nistp256@openssh.com"
            self.priv = ec.derive_private_key(int.from_bytes(seed, "big"), ec.SECP256R1())
            self.point = self.priv.public_key().public_bytes(
                serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)

    def get_name(self):
        return self.name

    def asbytes(self):
        m = Message()
        m.add_string(self.name)
        if self.kind != "sk":
            m.add_string("nistp256")
        m.add_string(self.point)
        m.add_string(APPLICATION)
        return m.asbytes()

    def can_sign(self):
        return True

    def sign_ssh_data(self, data, algorithm=None):
        flags, counter = 0, 1  # no user presence
        signed = (hashlib.sha256(APPLICATION).digest() + bytes([flags]) + counter.to_bytes(4, "big") +
                  hashlib.sha256(data).digest())
        m = Message()
        m.add_string(self.name)
        if self.kind == "sk":
            m.add_string(self.priv.sign(signed))
        else:
            from cryptography.hazmat.primitives import hashes
            r, s = decode_dss_signature(self.priv.sign(signed, ec.ECDSA(hashes.SHA256())))
            inner = Message()
            inner.add_mpint(r)
            inner.add_mpint(s)
            m.add_string(inner.asbytes())
        m.add_byte(bytes([flags]))
        m.add_int(counter)
        return m


def load_key(path):
    for cls in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey, paramiko.DSSKey):
        try:
            return cls.from_private_key_file(path)
        except (paramiko.SSHException, ValueError):
            continue
    sys.exit("no key in " + path)


def zeroed(key):
    real = key.sign_ssh_data

    def sign(data, algorithm=None):
        m = real(data, algorithm)
        m.rewind()
        algo, sig = m.get_text(), m.get_binary()
        z = Message()
        z.add_string(algo)
        z.add_string(bytes(len(sig)))
        return z

    key.sign_ssh_data = sign
    return key


def attempt(transport, user, kind, arg):
    if kind in ("sk", "sk-ecdsa"):
        key = SecurityKey(kind, bytes.fromhex(arg))
    else:
        key = load_key(arg)
    if kind == "zero":
        key = zeroed(key)
    handler = paramiko.auth_handler.AuthHandler
    finalize = handler._finalize_pubkey_algorithm
    if kind == "sha1":
        # paramiko would sign with SHA-1 only for a server that names no
        # signature algorithms.
        handler._finalize_pubkey_algorithm = lambda self, key_type: "ssh-rsa"
    try:
        transport.auth_publickey(user, key)
        return "success"
    except paramiko.SSHException:
        return "failure" if transport.is_active() else "closed"
    finally:
        handler._finalize_pubkey_algorithm = finalize


def window_change(transport):
    chan = transport.open_session(timeout=60)
    chan.get_pty()
    m = Message()
    m.add_byte(bytes([98]))  # SSH_MSG_CHANNEL_REQUEST
    m.add_int(chan.remote_chanid)
    m.add_string("window-change")
    m.add_boolean(True)
    for v in (100, 40, 0, 0):
        m.add_int(v)
    # paramiko marks a success reply with event_ready, and closes the
    # channel at a failure reply.
    chan.event.clear()
    chan.event_ready = False
    transport._send_user_message(m)
    chan.event.wait(60)
    if chan.event_ready:
        return "success"
    return "failure" if chan.closed else "no reply"


def main():
    if sys.argv[1] == "--sk-line":
        key = SecurityKey(sys.argv[2], bytes.fromhex(sys.argv[3]))
        print(key.get_name(), key.get_base64(), "test")
        return
    port, user = int(sys.argv[1]), sys.argv[2].replace("\\0", "\0")
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    transport = paramiko.Transport(sock)
    transport.auth_timeout = 60
    transport.start_client(timeout=60)
    for a in sys.argv[3:]:
        if a == "window-change":
            print(window_change(transport), flush=True)
            continue
        kind, arg = a.split(":", 1)
        result = attempt(transport, user, kind, arg)
        print(result, flush=True)
        if result == "closed":
            break
    transport.close()


if __name__ == "__main__":
    main()
