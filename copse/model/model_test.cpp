#include "copse/model/model.hpp"

#include <gtest/gtest.h>

namespace copse::model {
namespace {

TEST(SiteConfig, DecodesTheServersRecord) {
  auto c = json::Decode<SiteConfig>(R"({"Version":7,"siteId":"s1","tunnelIP":"100.96.0.2","extra":true,
      "edges":[{"id":"e1","name":"Edge","endpoint":"edge.example:51820","publicKey":"k=","ip":"100.96.0.1"}],
      "updateId":"u1","mailEgress":[{"id":"m1","edgeId":"e1","listen":"127.0.0.1:2525","username":"u","password":"p"}]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Version, 7);
  EXPECT_EQ(c->TunnelIP, "100.96.0.2");
  ASSERT_EQ(c->Edges.size(), 1u);
  EXPECT_EQ(c->Edges[0], (EdgeRef{"e1", "Edge", "edge.example:51820", "k=", "100.96.0.1"}));
  EXPECT_EQ(c->UpdateID, "u1");
  EXPECT_EQ(c->MailEgress, (std::vector<MailSpec>{{"m1", "e1", "127.0.0.1:2525", "u", "p"}}));

  for (const char* no_edges : {R"({"version":1})", R"({"version":1,"edges":null})"}) {
    auto n = json::Decode<SiteConfig>(no_edges);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->Edges.empty());
  }
  EXPECT_FALSE(json::Decode<SiteConfig>(R"({"version":"7"})"));
  EXPECT_FALSE(json::Decode<SiteConfig>(R"({"edges":[{"ip":4}]})"));
}

TEST(SiteReport, ShapesOfTheWrittenRecord) {
  SiteReport r;
  r.PublicKey = "pub=";
  r.MailEgress.emplace();
  r.Connected.emplace();
  r.Version = "v0.1.7";
  // Docker off: "containers" null; no discovery: no "discovered" key; empties omitted.
  EXPECT_EQ(json::Encode(r),
            R"({"publicKey":"pub=","mailEgress":{},"connected":[],"containers":null,"version":"v0.1.7"})");

  r.Containers = std::vector<Container>{{"abc", "web", "nginx", "running",
                                         std::vector<ContainerPort>{{80, 8080, "tcp"}, {443, 0, "tcp"}},
                                         std::map<std::string, std::string>{{"bridge", "172.17.0.2"}}}};
  r.Discovered = {{"127.0.0.1", 22, "tcp", "ssh", "", "local"}};
  r.AutoUpdate = true;
  r.UpdatePct = 40;
  r.UpdateLog = {"a"};
  EXPECT_EQ(json::Encode(r),
            R"({"publicKey":"pub=","mailEgress":{},"connected":[],"containers":[{"id":"abc","name":"web",)"
            R"("image":"nginx","state":"running","ports":[{"private":80,"public":8080,"type":"tcp"},)"
            R"({"private":443,"type":"tcp"}],"networks":{"bridge":"172.17.0.2"}}],)"
            R"("discovered":[{"host":"127.0.0.1","port":22,"proto":"tcp","service":"ssh","source":"local"}],)"
            R"("version":"v0.1.7","autoUpdate":true,"updatePct":40,"updateLog":["a"]})");
  Container bare;
  EXPECT_EQ(json::Encode(bare), R"({"id":"","name":"","image":"","state":"","ports":null,"networks":null})");
}

}  // namespace
}  // namespace copse::model
