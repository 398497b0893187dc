// Authorized keys parsing, fingerprints, the host key file, the child's
// environment, and the settings New refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sshd/child_env.hpp"
#include "sshd/keys.hpp"
#include "sshd/server.hpp"

namespace sshd {
namespace {

// Made with ssh-keygen; the fingerprints are what `ssh-keygen -lf` prints.
const std::string kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAaWNoLQGwqBwNIzlyPs9Y8oAnflMvZKwSKr+f5jWjFX";
const std::string kEdFp = "SHA256:la4ZKM3sdMPgO7yu/725TvXlACb0FTOxwh97EZfTKbg";
const std::string kEc =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJyJXqwGY5MrypBnHBObMiE6wk1oX5UnZJC175/"
    "DNjRWH74siGg0qP9KPTBcJIQHIilQ3Sf1UrnJZ9WMZJ3kjBc=";
const std::string kEcFp = "SHA256:RHl9F+Y9mQJCZgFooeID4ms1sFZjN6pU3bhwq6h2jZ4";

std::vector<std::string> Fingerprints(const std::vector<PublicKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(Fingerprint(k.blob));
  return out;
}

TEST(AuthorizedKeys, KeepsPlainKeysInOrderAndPassesOverTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fps;
  };
  const Case cases[] = {
      {"two keys, comments kept apart", kEd + " alice@example\n" + kEc + " bob laptop\n", {kEdFp, kEcFp}},
      {"blank, comment and CRLF lines", "\n# who may sign in\n   \n" + kEc + "\r\n\t" + kEd + "\t\r\n", {kEcFp, kEdFp}},
      {"no final newline", kEd, {kEdFp}},
      {"forced command in front", "command=\"uptime\" " + kEd + "\n" + kEc + "\n", {kEcFp}},
      {"quoted option with blanks", "from=\"10.0.0.1\",command=\"echo " + kEd + "\" " + kEd + "\n", {}},
      {"bare option", "no-pty " + kEd + "\n", {}},
      {"type that is not the key's", "ssh-rsa" + kEd.substr(11) + "\n" + kEd + "\n", {kEdFp}},
      {"broken base64", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAaWNoLQGwqB!!!\n", {}},
      {"truncated key data", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAaWNoLQGwqBwNIz\n", {}},
      {"type alone", "ssh-ed25519\n", {}},
      {"comments only", "# nobody yet\n#" + kEd + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fingerprints(ParseAuthorizedKeys(c.text)), c.fps);
  }
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sshd_keys." + std::to_string(::getpid()) + "." +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  static int Mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::filesystem::path dir_;
};

TEST_F(Files, LoadAuthorizedKeysWrapsReadErrors) {
  auto missing = loadAuthorizedKeys((dir_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "authorized keys: open " + (dir_ / "none").string() + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(copse::ErrorKind::NotFound));
  auto folder = loadAuthorizedKeys(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "authorized keys: read " + dir_.string() + ": Is a directory");
}

TEST_F(Files, HostKeyIsCreatedAsPkcs8OnceAndReusedAfter) {
  const auto path = dir_ / "data" / "sub" / "ssh_host_ed25519_key";
  auto first = loadOrCreateHostKey(path.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->public_key().type, "ssh-ed25519");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir_ / "data"), 0700);
  EXPECT_EQ(Mode(dir_ / "data" / "sub"), 0700);
  std::ifstream in(path);
  std::string first_line;
  std::getline(in, first_line);
  EXPECT_EQ(first_line, "-----BEGIN PRIVATE KEY-----");

  auto again = loadOrCreateHostKey(path.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Fingerprint(), (*first)->Fingerprint());
}

TEST_F(Files, HostKeyInOtherFormsAndBadOnes) {
  // The forms ssh-keygen writes: its own, PEM (PKCS #1 / SEC 1) and PKCS #8.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"ed", "-t ed25519"},           {"rsa_pem", "-t rsa -b 2048 -m PEM"}, {"ec_pem", "-t ecdsa -m PEM"},
      {"rsa_p8", "-t rsa -b 2048 -m PKCS8"}, {"ec_p8", "-t ecdsa -m PKCS8"},
  };
  for (const auto& [name, args] : forms) {
    SCOPED_TRACE(name);
    const std::string path = (dir_ / name).string();
    ASSERT_EQ(std::system(("ssh-keygen -q " + args + " -N '' -f " + path).c_str()), 0);
    auto k = loadOrCreateHostKey(path);
    ASSERT_TRUE(k) << k.error().message();
    std::ifstream pub(path + ".pub");
    std::string line;
    std::getline(pub, line);
    auto expect = ParseAuthorizedKeys(line);
    ASSERT_EQ(expect.size(), 1u);
    EXPECT_EQ((*k)->Fingerprint(), Fingerprint(expect[0].blob));
  }

  auto empty = loadOrCreateHostKey("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no host key path configured");
  auto garbage = loadOrCreateHostKey(Write("garbage", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"));
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().message().find("no unencrypted private key"), std::string::npos);
  auto folder = loadOrCreateHostKey(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir_.string() + ": Is a directory");
}

TEST_F(Files, NewRefusesSettingsItCannotServe) {
  const std::string keys = Write("authorized_keys", kEd + "\n");
  const std::string host = (dir_ / "host").string();
  struct Case {
    const char* name;
    Config cfg;
    std::string error;
  };
  const Case cases[] = {
      {"no keys file", {"", "", host, {}}, "no authorized_keys file configured"},
      {"a folder as keys file", {"", dir_.string(), host, {}}, "authorized keys: read " + dir_.string() + ": Is a directory"},
      {"empty keys file",
       {"", Write("empty", ""), host, {}},
       (dir_ / "empty").string() + " has no public keys: add the keys that may sign in, one per line"},
      {"comments only",
       {"", Write("comments", "# add keys here\n\n"), host, {}},
       (dir_ / "comments").string() + " has no public keys: add the keys that may sign in, one per line"},
      {"no host key path", {"", keys, "", {}}, "no host key path configured"},
      {"unparsable host key",
       {"", keys, Write("badhost", "junk\n"), {}},
       "host key " + (dir_ / "badhost").string() + ": no unencrypted private key that can serve as a host key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::New(c.cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  auto ok = Server::New({"", keys, host, {}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->config().Listen, "127.0.0.1:2222");
  EXPECT_EQ((*ok)->Fingerprint().rfind("SHA256:", 0), 0u);
}

TEST(ChildEnv, OnlyTheAccountsVariablesAndTheAcceptedOnes) {
  Account user{"ann", "/home/ann", "/bin/zsh", false};
  std::map<std::string, std::string> asked = {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "C"},        {"TERM", "xterm"},
                                              {"TAMARIN_TOKEN", "x"},  {"LD_PRELOAD", "/x.so"}, {"PATH", "/tmp"},
                                              {"LC_A=B", "1"},         {"LCX", "1"}};
  EXPECT_EQ(ChildEnvironment(user, asked),
            (std::vector<std::string>{"HOME=/home/ann", "USER=ann", "LOGNAME=ann", "SHELL=/bin/zsh",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=de_DE.UTF-8", "LC_TIME=C",
                                      "TERM=xterm"}));
  EXPECT_FALSE(AcceptedEnv("LANG", std::string(5000, 'x')));
  Account root{"root", "/root", "/bin/sh", true};
  EXPECT_EQ(ChildEnvironment(root, {})[4], "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

}  // namespace
}  // namespace sshd
