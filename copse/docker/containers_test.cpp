#include "copse/docker/containers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "copse/base/json.hpp"

namespace copse::docker {
namespace {

// The records as the report would carry them, one JSON text for the list.
std::string Encoded(const std::vector<model::Container>& list) {
  std::string out = "[";
  for (const auto& c : list) out += (out.size() > 1 ? "," : "") + json::Encode(c);
  return out + "]";
}

const std::string kLongID(64, 'a');

struct ShapeCase {
  const char* name;
  std::string body;
  std::string want;  // the encoded list
};

TEST(DecodeContainers, ShapesWhatTheEngineSays) {
  const ShapeCase cases[] = {
      {"no containers", "[]", "[]"},
      {"empty container: ports and networks present, empty",
       R"([{}])", R"([{"id":"","name":"","image":"","state":"","ports":[],"networks":{}}])"},
      {"long ID cut to 12, short ID whole, sorted by name",
       R"([{"Id":")" + kLongID + R"(","Names":["/zeta"]},{"Id":"0123456789","Names":["/alpha"]}])",
       R"([{"id":"0123456789","name":"alpha","image":"","state":"","ports":[],"networks":{}},)"
       R"({"id":"aaaaaaaaaaaa","name":"zeta","image":"","state":"","ports":[],"networks":{}}])"},
      {"first name only, one slash removed",
       R"([{"Names":["/web","/alias"]},{"Names":["//x"]},{"Names":["plain"]}])",
       R"([{"id":"","name":"/x","image":"","state":"","ports":[],"networks":{}},)"
       R"({"id":"","name":"plain","image":"","state":"","ports":[],"networks":{}},)"
       R"({"id":"","name":"web","image":"","state":"","ports":[],"networks":{}}])"},
      {"image and state copied; other keys ignored; keys in any case",
       R"([{"id":"abc","image":"nginx:1","STATE":"running","Status":"Up 2 days","Labels":{"a":"b"}}])",
       R"([{"id":"abc","name":"","image":"nginx:1","state":"running","ports":[],"networks":{}}])"},
      {"ports: one per address family collapse, first-seen order, 0 public left out",
       R"([{"Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},)"
       R"({"PrivatePort":53,"PublicPort":53,"Type":"udp"},)"
       R"({"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},)"
       R"({"PrivatePort":80,"Type":"tcp"},{"PrivatePort":53,"PublicPort":53,"Type":"tcp"}]}])",
       R"([{"id":"","name":"","image":"","state":"","ports":[{"private":80,"public":8080,"type":"tcp"},)"
       R"({"private":53,"public":53,"type":"udp"},{"private":80,"type":"tcp"},)"
       R"({"private":53,"public":53,"type":"tcp"}],"networks":{}}])"},
      {"networks without an address left out",
       R"([{"NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2","Gateway":"172.17.0.1"},)"
       R"("none":{"IPAddress":""},"other":null,"net2":{"IPAddress":"172.18.0.2"}}}}])",
       R"([{"id":"","name":"","image":"","state":"","ports":[],)"
       R"("networks":{"bridge":"172.17.0.2","net2":"172.18.0.2"}}])"},
      {"only the first JSON value counts", R"([{"Id":"x"}] trailing)",
       R"([{"id":"x","name":"","image":"","state":"","ports":[],"networks":{}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeContainers(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Encoded(*r), c.want);
  }
}

TEST(DecodeContainers, RefusesWhatIsNotAListOfContainers) {
  const std::string bodies[] = {
      "",
      std::string(100000, '[') + std::string(100000, ']'),  // nesting past any sane answer
      "<html>bad gateway</html>",
      "[{\"Id\":\"x\"",
      "null",
      R"({"Id":"x"})",
      R"(["x"])",
      R"([{"Names":"/web"}])",
      R"([{"Ports":[{"PrivatePort":"80"}]}])",
      R"([{"Ports":[{"PrivatePort":80.5}]}])",
      R"([{"NetworkSettings":{"Networks":{"bridge":{"IPAddress":17}}}}])",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    auto r = DecodeContainers(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
  }
}

TEST(DecodeContainers, StopsOnceItsContextEnds) {
  // Small objects take far longer to shape than to receive; the listing's
  // time limit must cut that short too.
  std::string body = "[{}";
  for (int i = 1; i < 100000; ++i) body += ",{}";
  body += "]";
  auto all = DecodeContainers(body);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), 100000u);
  auto [ended, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(0));
  auto r = DecodeContainers(body, ended);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().message();
}

}  // namespace
}  // namespace copse::docker
