#include "tamarin/status_request.hpp"

#include <gtest/gtest.h>

#include "tamarin/status_server.hpp"

namespace tamarin::status {
namespace {

TEST(StatusRequest, HeadEndAcrossLineEnds) {
  struct Case {
    std::string_view buf;
    std::size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody", 24},
      {"GET / HTTP/1.1\r\nA: b\r\n", std::string_view::npos},
      {"GET / HTTP/1.1\r\n\r", std::string_view::npos},
      {"", std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadEnd(c.buf), c.end) << c.buf;
}

TEST(StatusRequest, ParseTable) {
  struct Case {
    std::string_view head;
    bool ok;
    std::string_view method, path;
    copse::ErrorKind kind = copse::ErrorKind::Invalid;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", true, "GET", "/metrics"},
      {"HEAD /status?pretty=1 HTTP/1.0\n\n", true, "HEAD", "/status"},
      {"DELETE /x HTTP/1.1\r\n\r\n", true, "DELETE", "/x"},
      {"get /metrics HTTP/1.1\r\n\r\n", true, "get", "/metrics"},  // not GET: answered 405
      {"GET /metrics HTTP/2.0\r\n\r\n", false, "", "", copse::ErrorKind::Unsupported},
      {"GET /metrics HTTP/1.1", false, "", ""},                       // no empty line
      {"GET  /metrics HTTP/1.1\r\n\r\n", false, "", ""},              // two spaces
      {"GET /metrics HTTP/1.1 x\r\n\r\n", false, "", ""},
      {"GET http://a:9120/metrics?x HTTP/1.1\r\n\r\n", true, "GET", "/metrics"},  // absolute form
      {"GET HTTPS://a HTTP/1.1\r\n\r\n", true, "GET", "/"},
      {"GET http://a?x HTTP/1.1\r\n\r\n", true, "GET", "/"},
      {"GET http:///metrics HTTP/1.1\r\n\r\n", false, "", ""},     // no authority
      {"GET ftp://a/metrics HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", false, "", ""},
      {"G(T /metrics HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /metrics HTTX/1.1\r\n\r\n", false, "", ""},
      {"GET /metrics HTTP/1.1\r\nNo colon\r\n\r\n", false, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", false, "", ""},   // space before the colon
      {"GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", false, "", ""}, // folded line
      {"GET /metrics HTTP/1.1\r\nA: b\x7f\r\n\r\n", false, "", ""},
      {"GET /metrics HTTP/1.1\r\n\r\nmore", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseHead(c.head);
    ASSERT_EQ(r.has_value(), c.ok) << c.head;
    if (c.ok) {
      EXPECT_EQ(r->method, c.method);
      EXPECT_EQ(r->path, c.path);
    } else {
      EXPECT_EQ(r.error().kind(), c.kind) << c.head;
    }
  }
}

TEST(StatusRequest, AnswerStatusLines) {
  Pages pages{[] { return std::string("m 1\n"); }, [] { return std::string("{}\n"); }};
  struct Case {
    std::string_view head, first_line;
    bool body;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET /status HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /metrics HTTP/3.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", true},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
  };
  for (const auto& c : cases) {
    const std::string a = Answer(c.head, pages);
    EXPECT_EQ(a.substr(0, a.find("\r\n")), c.first_line) << c.head;
    const auto body_at = a.find("\r\n\r\n") + 4;
    EXPECT_EQ(body_at < a.size(), c.body) << c.head;
  }
  const std::string m = Answer("GET /metrics HTTP/1.1\r\n\r\n", pages);
  EXPECT_NE(m.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(m.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_NE(Answer("HEAD /status HTTP/1.1\r\n\r\n", pages).find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_NE(Answer("PUT /status HTTP/1.1\r\n\r\n", pages).find("Allow: GET, HEAD\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tamarin::status
