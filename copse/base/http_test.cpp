#include "copse/base/http.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <condition_variable>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "copse/base/runtime.hpp"
#include "copse/testing/fake_http.hpp"
#include "copse/testing/refused_port.hpp"

namespace copse {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

// Requests to the test's own servers must not go through a proxy that the
// environment may name.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
  }
  Result<HttpResponse> Do(HttpClient& c, HttpRequest req, Context ctx = Context::Background()) {
    return rt_.BlockOn(c.Do(ctx, std::move(req)));
  }
  Runtime rt_{2};
};

// Holds handlers until released, so a test can keep a request open.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(HttpTest, StatusHeadersAndBodies) {
  FakeHttpServer srv;
  std::string got_body, got_type, got_auth;
  srv.Post("/site/report", [&](const httplib::Request& r, httplib::Response& w) {
    got_body = r.body;
    got_type = r.get_header_value("Content-Type");
    got_auth = r.get_header_value("Authorization");
    w.status = 204;
  });
  srv.Get("/site/config", [](const httplib::Request& r, httplib::Response& w) {
    w.set_header("X-Version", r.get_param_value("v"));
    w.set_content("{\"version\":3}", "application/json");
  });
  srv.Get("/big", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(2000, 'x'), "text/html"); });
  HttpClient client;

  auto r = Do(client, {.method = "POST",
                       .url = srv.Url() + "/site/report",
                       .headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
                       .body = "{\"a\":1}"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(got_body, "{\"a\":1}");
  EXPECT_EQ(got_type, "application/json");
  EXPECT_EQ(got_auth, "Bearer tok");

  auto c = Do(client, {.url = srv.Url() + "/site/config?v=7"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->status, 200);
  EXPECT_EQ(c->body, "{\"version\":3}");
  EXPECT_EQ(c->Header("x-version"), "7");

  // Bounded bodies: failing past the bound, or cut at it on request.
  auto over = Do(client, {.url = srv.Url() + "/big", .max_body_bytes = 1999});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Get \"" + srv.Url() + "/big\": response body larger than 1999 bytes");
  auto exact = Do(client, {.url = srv.Url() + "/big", .max_body_bytes = 2000});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 2000u);
  auto cut = Do(client, {.url = srv.Url() + "/big", .max_body_bytes = 512, .truncate_body = true});
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 512u);
}

TEST_F(HttpTest, CancellingALongPollReturnsPromptlyAndOthersGoOn) {
  FakeHttpServer srv;
  Gate gate;
  std::atomic<int> polls{0};
  srv.Get("/poll", [&](const httplib::Request&, httplib::Response& w) {
    polls++;
    gate.Wait();
    w.status = 204;
  });
  srv.Post("/report", [](const httplib::Request&, httplib::Response& w) { w.status = 200; });
  HttpClient client;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto poll = asio::co_spawn(rt_.io(), client.Do(ctx, {.url = srv.Url() + "/poll"}), asio::use_future);
  for (int i = 0; i < 10000 && polls.load() == 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(polls.load(), 1);

  // A report while the poll is held open is not held up by it.
  auto report = Do(client, {.method = "POST", .url = srv.Url() + "/report", .body = "{}"});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->status, 200);

  cancel();
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);  // generous; it is immediate
  auto r = poll.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r.error().message(), "Get \"" + srv.Url() + "/poll\": context canceled");
  gate.Open();
}

TEST_F(HttpTest, OverallLimitCoversWaitingForTheAnswer) {
  FakeHttpServer srv;
  Gate gate;
  srv.Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    gate.Wait();
    w.status = 204;
  });
  HttpClient client({.timeout = 200ms});
  auto r = Do(client, {.url = srv.Url() + "/slow"});
  gate.Open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + srv.Url() + "/slow\": ")) << r.error().message();
}

TEST_F(HttpTest, RedirectKeepsTheBearerOnlyForTheSameHost) {
  FakeHttpServer srv;
  srv.Get("/same", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect("/echo"); });
  srv.Get("/other", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(srv.LocalhostUrl() + "/echo"); });
  srv.Post("/submit", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/echo", 303); });
  srv.Get("/echo", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(r.has_header("Authorization") ? r.get_header_value("Authorization") : "(none)", "text/plain");
  });
  HttpClient client;
  HttpHeaders auth = {{"Authorization", "Bearer secret"}};
  auto same = Do(client, {.url = srv.Url() + "/same", .headers = auth});
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->body, "Bearer secret");
  EXPECT_EQ(same->url, srv.Url() + "/echo");

  // 127.0.0.1 → localhost: the same server, but another host to the client.
  auto other = Do(client, {.url = srv.Url() + "/other", .headers = auth});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body, "(none)");

  // A POST answered with 303 goes on as a GET, as clients do.
  auto post = Do(client, {.method = "POST", .url = srv.Url() + "/submit", .headers = auth, .body = "x"});
  ASSERT_TRUE(post.has_value()) << post.error().message();
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "Bearer secret");
}

// A secure exchange never goes on over plain HTTP, and a request may follow
// no redirect at all; the second server counts what reaches it.
TEST_F(HttpTest, RedirectsNeverLeaveHttpsAndCanBeRefused) {
  FakeHttpServer plain;
  std::atomic<int> reached{0};
  plain.Get("/site/config", [&](const httplib::Request&, httplib::Response& w) {
    ++reached;
    w.set_content("{}", "application/json");
  });
  FakeHttpServer secure(FakeHttpServer::Tls::On);
  auto to = [](std::string where) {
    return [where](const httplib::Request&, httplib::Response& w) { w.set_redirect(where, 307); };
  };
  secure.Get("/down", to(plain.Url() + "/site/config"));
  secure.Post("/down", to(plain.Url() + "/site/config"));
  secure.Get("/up", to(secure.LocalhostUrl() + "/site/config"));
  secure.Post("/up", to(secure.LocalhostUrl() + "/site/config"));
  secure.Get("/site/config", [](const httplib::Request&, httplib::Response& w) { w.set_content("secure", "text/plain"); });
  HttpClient client({.ca_file = secure.CaFile()});

  auto down = Do(client, {.url = secure.Url() + "/down"});
  EXPECT_FALSE(down.has_value()) << down->status << " " << down->body;
  if (!down) {
    EXPECT_EQ(down.error().message(), "Get \"" + secure.Url() + "/down\": redirect from https to http refused");
  }
  // Nor at a later hop of a chain that began over plain HTTP.
  FakeHttpServer start;
  start.Get("/chain", to(secure.Url() + "/down"));
  HttpClient chain_client({.ca_file = secure.CaFile()});
  auto chain = Do(chain_client, {.url = start.Url() + "/chain"});
  EXPECT_FALSE(chain.has_value()) << chain->status << " " << chain->body;
  if (!chain) {
    EXPECT_EQ(chain.error().message(), "Get \"" + start.Url() + "/chain\": redirect from https to http refused");
  }
  // https to https on another host is still followed.
  auto other = Do(client, {.url = secure.Url() + "/up"});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->body, "secure");

  for (const auto& url : {secure.Url() + "/down", secure.Url() + "/up"}) {
    for (const char* method : {"GET", "POST"}) {
      auto kept = Do(client, {.method = method, .url = url, .body = "report", .follow_redirects = false});
      ASSERT_TRUE(kept.has_value()) << kept.error().message();
      EXPECT_EQ(kept->status, 307);
      EXPECT_EQ(kept->url, url);
    }
  }
  EXPECT_EQ(reached.load(), 0);
}

// An error answer whose body trickles in, and an answer whose body is held
// back: both exchanges end as soon as what the caller wants is in, long
// before the client's limit.
TEST_F(HttpTest, EndsEarlyOnceTheWantedPartIsIn) {
  FakeHttpServer srv;
  Gate gate;
  auto held = [&](int status, std::string first) {
    return [&gate, status, first](const httplib::Request&, httplib::Response& w) {
      w.status = status;
      w.set_content_provider(600000, "text/html", [&gate, first](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
        gate.Wait();
        return false;
      });
    };
  };
  srv.Get("/error", held(500, "  " + std::string(598, 'e')));
  srv.Post("/report", held(200, ""));
  HttpClient client({.timeout = 20s});

  auto err = Do(client, {.url = srv.Url() + "/error", .max_body_bytes = 4 << 20, .max_error_body_bytes = 512});
  ASSERT_TRUE(err.has_value()) << err.error().message();
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->body, "  " + std::string(510, 'e'));

  auto report = Do(client, {.method = "POST", .url = srv.Url() + "/report", .body = "{}", .headers_only = true});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->status, 200);
  EXPECT_EQ(report->body, "");
  EXPECT_EQ(report->Header("Content-Length"), "600000");
  // An error body that stalls short of the bound: the client's limit ends
  // the exchange, and the status and the bytes that came are still kept.
  srv.Get("/stalled", held(502, "short"));
  HttpClient brief({.timeout = 1s});
  auto stalled = Do(brief, {.url = srv.Url() + "/stalled", .max_error_body_bytes = 512});
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  EXPECT_EQ(stalled->status, 502);
  EXPECT_EQ(stalled->body, "short");
  // Without the bound a stalled body stays a failure.
  EXPECT_FALSE(Do(brief, {.url = srv.Url() + "/stalled"}).has_value());
  gate.Open();

  // A short error body that is complete arrives whole.
  srv.Get("/401", [](const httplib::Request&, httplib::Response& w) { w.status = 401; });
  auto denied = Do(client, {.url = srv.Url() + "/401", .max_error_body_bytes = 512});
  ASSERT_TRUE(denied.has_value()) << denied.error().message();
  EXPECT_EQ(denied->status, 401);
}

// A stand-in proxy: answers every request with 200 "proxied" and keeps the
// request lines it saw.
class RecordingProxy {
 public:
  RecordingProxy() {
    uint16_t port = 0;
    fd_ = testing::BoundLoopbackTcp(port);
    ::listen(fd_, 8);
    url_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        ssize_t n;
        while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) req.append(buf, n);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(req.substr(0, req.find("\r\n")));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~RecordingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  const std::string& url() const { return url_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int fd_ = -1;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(HttpTest, ProxyVariablesAsOperatorsExpect) {
  RecordingProxy proxy;
  testing::RefusedPort target;  // reached directly, the exchange is refused
  const std::string url = "http://" + target.Address() + "/site/config";
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  const Case cases[] = {
      {{{"http_proxy", proxy.url()}}, true},
      {{{"HTTP_PROXY", proxy.url()}}, true},
      {{{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "GET"}}, false},  // CGI: a request header's name
      {{{"http_proxy", ""}, {"HTTP_PROXY", proxy.url()}}, true},
      {{{"ALL_PROXY", proxy.url()}}, true},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", proxy.url()}}, false},  // not for http://
  };
  HttpClient client;
  for (const auto& c : cases) {
    std::string names;
    for (const auto& [k, v] : c.env) {
      setenv(k, v.c_str(), 1);
      names += std::string(k) + " ";
    }
    SCOPED_TRACE(names);
    auto r = Do(client, {.url = url});
    for (const auto& [k, v] : c.env) unsetenv(k);
    if (c.proxied) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "proxied");
      ASSERT_FALSE(proxy.lines().empty());
      EXPECT_EQ(proxy.lines().back(), "GET " + url + " HTTP/1.1");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::Refused) << r.error().message();
    }
  }
  unsetenv("REQUEST_METHOD");
}

TEST_F(HttpTest, FailuresBeforeAndDuringTheExchange) {
  HttpClient client;
  struct Case {
    std::string url;
    ErrorKind kind;
  };
  testing::RefusedPort closed_port;
  std::string refused = "http://" + closed_port.Address() + "/x";
  const Case cases[] = {
      {"::not a url", ErrorKind::Invalid},
      {"", ErrorKind::Invalid},
      {"ftp://127.0.0.1/x", ErrorKind::Invalid},
      {"http://no-such-host.invalid/x", ErrorKind::NotFound},
      {refused, ErrorKind::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Do(client, {.url = c.url});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("Get \"" + c.url + "\": ")) << r.error().message();
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = Do(client, {.url = "http://127.0.0.1:1/"}, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

TEST_F(HttpTest, KeepAliveReusesAConnectionAndCanBeSwitchedOff) {
  FakeHttpServer srv;
  std::mutex mu;
  std::set<std::string> peers;
  srv.Get("/", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lock(mu);
    peers.insert(r.remote_addr + ":" + std::to_string(r.remote_port));
    w.set_content("ok", "text/plain");
  });
  {
    HttpClient client;
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Do(client, {.url = srv.Url() + "/"}).has_value());
  }
  EXPECT_EQ(peers.size(), 1u);
  peers.clear();
  {
    HttpClient client({.keep_alive = false});
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Do(client, {.url = srv.Url() + "/"}).has_value());
  }
  EXPECT_EQ(peers.size(), 3u);

}

// A one-shot HTTP server on a Unix-domain socket, as the Docker Engine is.
class UnixHttpServer {
 public:
  explicit UnixHttpServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      request = req;
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    });
  }
  ~UnixHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string request;

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(HttpTest, ConnectionsGoWhereTheClientSays) {
  FakeHttpServer srv;
  std::string seen_host;
  srv.Get(".*", [&](const httplib::Request& r, httplib::Response& w) {
    seen_host = r.get_header_value("Host");
    w.set_content("ok", "text/plain");
  });
  // connect_to: the URL's host is only a name; the connection goes there.
  HttpClient pinned({.connect_to = "127.0.0.1:" + std::to_string(srv.Port())});
  auto r = Do(pinned, {.url = "http://docker/containers/json"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(seen_host, "docker");

  std::string path = ::testing::TempDir() + "copse-http-" + std::to_string(::getpid()) + ".sock";
  UnixHttpServer unix_srv(path);
  HttpClient over_unix({.keep_alive = false, .unix_socket = path});
  auto u = Do(over_unix, {.url = "http://docker/containers/json"});
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->body, "[]");
  EXPECT_TRUE(unix_srv.request.starts_with("GET /containers/json HTTP/1.1\r\n")) << unix_srv.request;

  // The usual proxy variable sends a plain-http exchange through the proxy.
  setenv("http_proxy", srv.Url().c_str(), 1);
  HttpClient proxied;
  auto p = Do(proxied, {.url = "http://kestrel.invalid/site/config?v=1"});
  unsetenv("http_proxy");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->body, "ok");
  EXPECT_EQ(seen_host, "kestrel.invalid");
  // A pinned destination is never handed to the proxy.
  testing::RefusedPort dead;
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead.Port())).c_str(), 1);
  auto pinned_again = Do(pinned, {.url = "http://docker/containers/json"});
  unsetenv("http_proxy");
  ASSERT_TRUE(pinned_again.has_value()) << pinned_again.error().message();
  EXPECT_EQ(pinned_again->body, "ok");
}

TEST_F(HttpTest, HttpsVerifiesTheServer) {
  FakeHttpServer srv(FakeHttpServer::Tls::On);
  srv.Get("/site/config", [](const httplib::Request&, httplib::Response& w) { w.status = 204; });
  HttpClient trusting({.ca_file = srv.CaFile()});
  auto ok = Do(trusting, {.url = srv.Url() + "/site/config?v=0"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 204);

  // The system's roots do not know the test's certificate: a TLS failure is
  // an error of the exchange.
  HttpClient plain;
  auto bad = Do(plain, {.url = srv.Url() + "/site/config?v=0"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Get \"" + srv.Url() + "/site/config?v=0\": ")) << bad.error().message();
}

// A server signed by an operator's own authority: refused by default,
// trusted through SSL_CERT_FILE or through a hashed SSL_CERT_DIR.
TEST_F(HttpTest, TrustsTheCertificatesTheEnvironmentNames) {
  FakeHttpServer srv(FakeHttpServer::Tls::On);
  srv.Get("/site/config", [](const httplib::Request&, httplib::Response& w) { w.status = 204; });
  const std::string url = srv.Url() + "/site/config?v=0";
  auto status = [&](const char* file, const char* dir) -> int {
    if (file) setenv("SSL_CERT_FILE", file, 1); else unsetenv("SSL_CERT_FILE");
    if (dir) setenv("SSL_CERT_DIR", dir, 1); else unsetenv("SSL_CERT_DIR");
    HttpClient client;
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    auto r = Do(client, {.url = url});
    return r ? r->status : -1;
  };
  EXPECT_EQ(status(nullptr, nullptr), -1);
  EXPECT_EQ(status(srv.CaFile().c_str(), nullptr), 204);

  std::string dir = ::testing::TempDir() + "copse-ca-dir-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir " + dir + " && cp " + srv.CaFile() + " " + dir +
                         "/ca.pem && openssl rehash " + dir).c_str()), 0);
  EXPECT_EQ(status(nullptr, dir.c_str()), 204);
  // The folder counts only through its hashed names.
  ASSERT_EQ(std::system(("find " + dir + " -type l -delete").c_str()), 0);
  EXPECT_EQ(status(nullptr, dir.c_str()), -1);
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(HttpTest, ChunkProgressReportsReceivedAndTotal) {
  FakeHttpServer srv;
  srv.Get("/file", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(300000, 'z'), "application/octet-stream"); });
  HttpClient client;
  std::vector<std::pair<int64_t, int64_t>> ticks;
  auto r = Do(client, {.url = srv.Url() + "/file", .on_chunk = [&](int64_t got, int64_t total) { ticks.emplace_back(got, total); }});
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back(), (std::pair<int64_t, int64_t>{300000, 300000}));
  for (std::size_t i = 1; i < ticks.size(); i++) EXPECT_GT(ticks[i].first, ticks[i - 1].first);
}

TEST_F(HttpTest, ChunkProgressSkipsTheBodyOfAnErrorAnswer) {
  FakeHttpServer srv;
  srv.Get("/file", [](const httplib::Request&, httplib::Response& w) {
    w.status = 500;
    w.set_content(std::string(200000, 'e'), "text/plain");
  });
  HttpClient client;
  int ticks = 0;
  auto r = Do(client, {.url = srv.Url() + "/file", .on_chunk = [&](int64_t, int64_t) { ticks++; }});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.size(), 200000u);
  EXPECT_EQ(ticks, 0);
}

// The final status line's reason is kept, for messages that quote it.
TEST_F(HttpTest, StatusReasonIsKept) {
  FakeHttpServer srv;
  srv.Get("/moved", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/gone"); });
  srv.Get("/gone", [](const httplib::Request&, httplib::Response& w) { w.status = 404; });
  HttpClient client;
  auto r = Do(client, {.url = srv.Url() + "/moved"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
}

}  // namespace
}  // namespace copse
