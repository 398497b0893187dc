#include "sshd/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include "copse/base/text.hpp"

namespace sshd {

using copse::ErrorKind;
using copse::Fail;
using copse::Result;

namespace {

std::string SysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

struct FileText {
  std::string text;
  int err = 0;  // errno of the failed step, 0 on success
  std::string message;
};

FileText ReadWhole(const std::string& path) {
  FileText out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    out.message = SysError("open", path, out.err);
    return out;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = errno;
      out.message = SysError("read", path, out.err);
    }
    break;
  }
  ::close(fd);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view b64) {
  std::string bin(b64.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), b64.data(), b64.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    return std::nullopt;
  }
  bin.resize(len);
  return bin;
}

// The SSH string at the front of data, which is moved past it.
std::optional<std::string_view> TakeString(std::string_view& data) {
  if (data.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (n > data.size() - 4) return std::nullopt;
  std::string_view s = data.substr(4, n);
  data.remove_prefix(4 + n);
  return s;
}

// The first SSH string of a wire encoding: the key type name.
std::optional<std::string_view> BlobType(std::string_view blob) { return TakeString(blob); }

// The size of an RSA key's modulus ("ssh-rsa", e, n), 0 when unreadable.
int RsaBits(std::string_view blob) {
  auto type = TakeString(blob);
  auto e = TakeString(blob);
  auto n = TakeString(blob);
  if (!type || !e || !n) return 0;
  while (!n->empty() && n->front() == '\0') n->remove_prefix(1);
  if (n->empty()) return 0;
  int top = 0;
  for (auto b = static_cast<unsigned char>(n->front()); b != 0; b >>= 1) top++;
  return static_cast<int>(n->size() - 1) * 8 + top;
}

// One authorized_keys line: "type base64 [comment]". With options in front
// the first field is not the type named inside the key, so it is passed over.
std::optional<PublicKey> ParseLine(std::string_view line) {
  line = copse::TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view type = line.substr(0, sp);
  std::string_view rest = copse::TrimSpace(line.substr(sp));
  std::string_view b64 = rest.substr(0, rest.find_first_of(" \t"));
  auto blob = DecodeBase64(b64);
  if (!blob) return std::nullopt;
  auto inner = BlobType(*blob);
  if (!inner || *inner != type) return std::nullopt;
  return PublicKey{std::string(type), std::move(*blob)};
}

// Cuts a text that comes in pieces into lines without their "\n", passing
// over every line longer than kMaxKeyLine: at most one line is held.
class LineCutter {
 public:
  template <class F>
  void Feed(std::string_view piece, F&& line) {
    while (!piece.empty()) {
      std::size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      if (!overlong_ && line_.size() + part.size() > kMaxKeyLine) {
        overlong_ = true;
        line_.clear();
      }
      if (!overlong_) line_.append(part);
      if (nl == std::string_view::npos) return;
      if (!overlong_) line(std::string_view(line_));
      line_.clear();
      overlong_ = false;
      piece.remove_prefix(nl + 1);
    }
  }
  template <class F>
  void End(F&& line) {
    if (!overlong_ && !line_.empty()) line(std::string_view(line_));
    line_.clear();
    overlong_ = false;
  }

 private:
  std::string line_;
  bool overlong_ = false;
};

// Owner and mode as StrictModes wants them; a root-owned sticky folder passes.
bool SafeModes(const struct stat& st, uid_t uid) {
  if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return true;
  return (st.st_uid == uid || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void PutString(std::string& out, std::string_view v) {
  PutU32(out, static_cast<uint32_t>(v.size()));
  out.append(v);
}

// An Ed25519 key held as PKCS #8 in the OpenSSH private key form: libssh
// 0.10 reads PKCS #8 Ed25519 files but cannot sign with what it makes of
// them, while its own form works everywhere.
std::optional<std::string> OpenSshFormFromPkcs8(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) return std::nullopt;
  unsigned char seed[32], pub[32];
  std::size_t seed_len = sizeof seed, pub_len = sizeof pub;
  bool ok = EVP_PKEY_get_id(pkey) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_private_key(pkey, seed, &seed_len) == 1 &&
            EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len) == 1 && seed_len == 32 && pub_len == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return std::nullopt;
  std::string_view pk(reinterpret_cast<const char*>(pub), 32);
  std::string blob;
  PutString(blob, "ssh-ed25519");
  PutString(blob, pk);
  std::string priv;
  uint32_t check = randombytes_random();
  PutU32(priv, check);
  PutU32(priv, check);
  PutString(priv, "ssh-ed25519");
  PutString(priv, pk);
  PutString(priv, std::string(reinterpret_cast<const char*>(seed), 32) + std::string(pk));
  PutString(priv, "");
  for (char pad = 1; priv.size() % 8 != 0; pad++) priv.push_back(pad);
  std::string body("openssh-key-v1", 15);  // with its NUL
  PutString(body, "none");
  PutString(body, "none");
  PutString(body, "");
  PutU32(body, 1);
  PutString(body, blob);
  PutString(body, priv);
  sodium_memzero(seed, sizeof seed);
  std::string b64(sodium_base64_ENCODED_LEN(body.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  sodium_memzero(priv.data(), priv.size());
  sodium_memzero(body.data(), body.size());
  return out;
}

Result<std::shared_ptr<HostKey>> ParseHostKey(const std::string& path, const std::string& pem) {
  auto openssh = OpenSshFormFromPkcs8(pem);
  const std::string& text = openssh ? *openssh : pem;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  if (openssh) sodium_memzero(openssh->data(), openssh->size());
  auto host = rc == SSH_OK && key != nullptr ? std::make_shared<HostKey>(key) : nullptr;
  if (host == nullptr || host->Public().blob.empty()) {
    if (host == nullptr) ssh_key_free(key);
    return Fail("host key " + path + ": no unencrypted private key that can serve as a host key", ErrorKind::Invalid);
  }
  return host;
}

Result<std::string> NewEd25519Pem() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return Fail("host key: cannot generate an Ed25519 key");
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_PKCS8PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  if (pem.empty()) return Fail("host key: cannot encode the new key");
  return pem;
}

// mkdir -p with mode 0700 for each folder it makes.
Result<void> MakeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", at.string(), errno));
  }
  return {};
}

Result<void> WriteNewFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", path, errno));
  ::fchmod(fd, 0600);  // whatever the umask
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("write", path, err));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail(SysError("write", path, errno));
  return {};
}

}  // namespace

std::optional<std::string> KeyBlob(ssh_key_struct* key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  auto blob = DecodeBase64(b64);
  ssh_string_free_char(b64);
  return blob;
}

std::string Fingerprint(std::string_view blob) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return std::string("SHA256:") + b64;
}

KeyRefusal KeyRefused(ssh_key_struct* key) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
      return KeyRefusal::None;
    case SSH_KEYTYPE_RSA: {
      auto blob = KeyBlob(key);
      return blob && RsaBits(*blob) >= kMinRsaBits ? KeyRefusal::None : KeyRefusal::RsaSize;
    }
    case SSH_KEYTYPE_SK_ECDSA:
    case SSH_KEYTYPE_SK_ED25519:
      return KeyRefusal::SecurityKey;
    default:
      return KeyRefusal::Type;
  }
}

bool Usable(const PublicKey& key) {
  std::string b64(sodium_base64_ENCODED_LEN(key.blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  ssh_key k = nullptr;
  bool ok = ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(key.type.c_str()), &k) == SSH_OK &&
            KeyRefused(k) == KeyRefusal::None;
  ssh_key_free(k);
  return ok;
}

std::vector<PublicKey> ParseAuthorizedKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  auto line = [&](std::string_view l) {
    if (auto k = ParseLine(l); k && Usable(*k)) keys.push_back(std::move(*k));
  };
  LineCutter cut;
  cut.Feed(text, line);
  cut.End(line);
  return keys;
}

Result<void> ScanAuthorizedKeys(const std::string& path, const std::function<bool(const PublicKey&)>& each) {
  auto fail = [&](const std::string& op, int err) {
    ErrorKind kind = err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other;
    return Fail(copse::Error::Wrap("authorized keys", copse::Error(SysError(op, path, err), kind)));
  };
  // Without blocking, as OpenSSH opens it: a FIFO put there would hold
  // every sign-in (and its slot) until someone wrote to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return Fail(copse::Error::Wrap("authorized keys", copse::Error(path + " is not a regular file")));
  }
  LineCutter cut;
  bool more = true;
  auto line = [&](std::string_view l) {
    if (!more) return;
    if (auto k = ParseLine(l)) more = each(*k);
  };
  char buf[16384];
  while (more) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("read", err);
    }
    if (n == 0) {
      cut.End(line);
      break;
    }
    cut.Feed(std::string_view(buf, static_cast<std::size_t>(n)), line);
  }
  ::close(fd);
  return {};
}

Result<void> CheckAuthorizedKeysModes(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::filesystem::path at(real);
  std::free(real);
  const uid_t uid = ::geteuid();
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return {};
    if (!SafeModes(st, uid)) {
      return Fail("authorized keys: " + at.string() + " is writable by other users", ErrorKind::Invalid);
    }
    if (!at.has_relative_path()) return {};  // the root folder is checked
    at = at.parent_path();
  }
}

HostKey::HostKey(ssh_key_struct* key) : key_(key) {
  auto blob = KeyBlob(key_);
  if (blob) {
    auto type = BlobType(*blob);
    public_ = PublicKey{std::string(type.value_or("")), std::move(*blob)};
  }
}

HostKey::~HostKey() { ssh_key_free(key_); }

ssh_key_struct* HostKey::Release() { return std::exchange(key_, nullptr); }

Result<std::shared_ptr<HostKey>> loadOrCreateHostKey(const std::string& path) {
  if (path.empty()) return Fail("no host key path configured", ErrorKind::Invalid);
  FileText f = ReadWhole(path);
  if (f.err == 0) return ParseHostKey(path, f.text);
  if (f.err != ENOENT) return Fail(f.message);
  auto pem = NewEd25519Pem();
  if (!pem) return Fail(pem.error());
  if (auto r = MakeFolders(std::filesystem::path(path).parent_path()); !r) return Fail(r.error());
  if (auto r = WriteNewFile(path, *pem); !r) return Fail(r.error());
  return ParseHostKey(path, *pem);
}

std::string HostKeyWarning(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  bool others = (st.st_mode & (S_IRGRP | S_IROTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
  if (!others) return "";
  return fmt::format("host key {} is readable by other users (mode {:04o})", path, st.st_mode & 07777);
}

}  // namespace sshd
