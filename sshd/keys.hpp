// Keys of the SSH server: who may sign in (an OpenSSH authorized_keys file)
// and the server's own host key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copse/base/result.hpp"

struct ssh_key_struct;

namespace sshd {

// A public key as SSH sends it: the wire encoding (RFC 4253 section 6.6),
// which begins with the key type name.
struct PublicKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  std::string blob;
};

// The wire encoding of a key's public half.
std::optional<std::string> KeyBlob(ssh_key_struct* key);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of a key's wire
// encoding, as OpenSSH prints it.
std::string Fingerprint(std::string_view blob);

// The keys of an authorized_keys text, in file order. Blank lines, comments,
// lines without a readable key and lines with options in front of the key
// (a forced command, a source restriction, ...) are passed over: a key that
// comes with restrictions never signs in, since they would not be enforced.
std::vector<PublicKey> ParseAuthorizedKeys(std::string_view text);

// The file read whole and parsed. Errors: "authorized keys: %w".
copse::Result<std::vector<PublicKey>> loadAuthorizedKeys(const std::string& path);

// The server's private key, as libssh uses it.
class HostKey {
 public:
  explicit HostKey(ssh_key_struct* key);
  ~HostKey();
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;

  // The private key handed over (to libssh's server settings, which free
  // it); the public half stays here.
  ssh_key_struct* Release();
  const PublicKey& public_key() const { return public_; }
  std::string Fingerprint() const { return sshd::Fingerprint(public_.blob); }

 private:
  ssh_key_struct* key_;  // null once released
  PublicKey public_;
};

// The private key in path (any form libssh reads: PEM, PKCS #8, OpenSSH).
// A missing file is created first: a new Ed25519 key as unencrypted PKCS #8
// PEM, mode 0600, its missing folders made with mode 0700.
copse::Result<std::shared_ptr<HostKey>> loadOrCreateHostKey(const std::string& path);

}  // namespace sshd
