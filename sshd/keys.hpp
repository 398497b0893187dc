// Keys of the SSH server: who may sign in (an OpenSSH authorized_keys file)
// and the server's own host key.
#pragma once

#include <cstddef>
#include <functional>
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

// The signature algorithms libssh verifies (and names to clients in
// server-sig-algs): OpenSSH 9's default public-key algorithms, whose
// certificate forms sign with the plain ones, so no SHA-1 "ssh-rsa" and no
// DSA. Security keys are verified only for the key check to refuse them
// (KeyRefused) with a log line, as it refuses certificates.
inline constexpr const char* kSignatureAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,sk-ssh-ed25519@openssh.com,"
    "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";
// OpenSSH's RequiredRSASize.
inline constexpr int kMinRsaBits = 1024;
// A longer authorized_keys line is passed over.
inline constexpr std::size_t kMaxKeyLine = 64 * 1024;

// Why a key never signs in, whatever the keys file says.
enum class KeyRefusal {
  None,
  // Security keys: libssh shows the server no signature flags, so whether
  // the authenticator was touched cannot be checked.
  SecurityKey,
  // Certificates (the restrictions inside them would not be enforced), DSA
  // and anything else but Ed25519, ECDSA on the NIST curves and RSA.
  Type,
  RsaSize,  // RSA under kMinRsaBits
};
KeyRefusal KeyRefused(ssh_key_struct* key);

// True when libssh reads the key and KeyRefused lets it through.
bool Usable(const PublicKey& key);

// The keys of an authorized_keys text that may sign in, in file order.
// Blank lines, comments, lines over kMaxKeyLine, lines without a readable
// key, keys that are not Usable and lines with options in front of the key
// (a forced command, a source restriction, ...) are passed over: a key that
// comes with restrictions never signs in, since they would not be enforced.
std::vector<PublicKey> ParseAuthorizedKeys(std::string_view text);

// The file's plain "type base64" lines as keys, in file order, read one line
// at a time so that memory stays flat whatever the file's size, until each
// returns false. Lines are passed over as by ParseAuthorizedKeys, but the
// keys are not checked for Usable: a caller that compares them with an
// offered key checks that one instead. Errors: "authorized keys: %w" (of
// kind NotFound for a missing file).
copse::Result<void> ScanAuthorizedKeys(const std::string& path, const std::function<bool(const PublicKey&)>& each);

// OpenSSH's StrictModes rule: the file and every folder above it (links
// resolved) must be owned by this process's user or root and writable by
// nobody else, except that a root-owned folder with the sticky bit (such as
// /tmp) passes. Error: "authorized keys: %s is writable by other users",
// naming the file or folder at fault. A path that cannot be resolved passes
// here: reading it reports why.
copse::Result<void> CheckAuthorizedKeysModes(const std::string& path);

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
  const PublicKey& Public() const { return public_; }
  std::string Fingerprint() const { return sshd::Fingerprint(public_.blob); }

 private:
  ssh_key_struct* key_;  // null once released
  PublicKey public_;
};

// The private key in path (any form libssh reads: PEM, PKCS #8, OpenSSH).
// A missing file is created first: a new Ed25519 key as unencrypted PKCS #8
// PEM, mode 0600, its missing folders made with mode 0700.
copse::Result<std::shared_ptr<HostKey>> loadOrCreateHostKey(const std::string& path);

// "host key %s is readable by other users (mode %04o)" when users other
// than this process's and root can read the file; empty otherwise.
std::string HostKeyWarning(const std::string& path);

}  // namespace sshd
