#include "copse/testing/fake_http.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace copse::testing {
namespace {

// A self-signed certificate for the loopback names, valid for a day.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("fake https server: cannot make a key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("fake https server: cannot sign");
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// cpp-httplib listens on TCP only; this one serves a listening socket made
// elsewhere (its accept loop works on any stream socket).
class AdoptingServer : public httplib::Server {
 public:
  void Adopt(int fd) { svr_sock_ = fd; }
};

}  // namespace

FakeHttpServer::FakeHttpServer(UnixSocket where) : unix_path_(std::move(where.path)) {
  auto server = std::make_unique<AdoptingServer>();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (unix_path_.size() >= sizeof sa.sun_path) throw std::runtime_error("fake http server: path too long: " + unix_path_);
  std::memcpy(sa.sun_path, unix_path_.c_str(), unix_path_.size() + 1);
  ::unlink(unix_path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("fake http server: cannot listen on " + unix_path_);
  }
  server->Adopt(fd);
  server_ = std::move(server);
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::FakeHttpServer(Tls tls) {
  if (tls == Tls::On) {
    SelfSigned ss;
    static std::atomic<int> seq{0};
    ca_file_ = ::testing::TempDir() + "copse-fake-ca-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + ".pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    if (!f || PEM_write_X509(f, ss.cert) != 1) throw std::runtime_error("fake https server: cannot write " + ca_file_);
    std::fclose(f);
    server_ = std::make_unique<httplib::SSLServer>(ss.cert, ss.key);  // takes its own references
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake http server: cannot set up");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake http server: cannot bind 127.0.0.1");
  // Long polls in tests hold a connection open; allow plenty of them.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // so Stop is never lost
}

FakeHttpServer::~FakeHttpServer() {
  Stop();
  if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void FakeHttpServer::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::Url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::LocalhostUrl() const { return scheme_ + "://localhost:" + std::to_string(port_); }

}  // namespace copse::testing
