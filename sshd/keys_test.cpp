// Authorized keys parsing, fingerprints, the host key file, the child's
// environment, and the settings New refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copse/testing/temp_dir.hpp"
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
const std::string kRsa1024 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDLJfpiNfHwpYh/nxmZ4A5xcsDHgrl949Ia0dRF4q+VLA6dFBkPtvofhG72/D6WfVF40Y4SbNBtuwiANv"
    "74l8CDknkHREv2bSfk/cS/2JPs5WOFgOKgJ3GZVTxDnY/60x4T3hWQIiftEKCEZBwkOsAnjTmdxi5C8HwQMu2heSdTwQ==";
const std::string kRsa1024Fp = "SHA256:OByDC7L/rI1REZFu/XDsPgl9xi2AurI5DYjLx6AkD28";
// Keys that never sign in, whatever the file says.
const std::string kRsa768 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAYQC2IaxCeGkrftH82+HvJyQpmLV4bFUCP+42FnKdtDtDBmL+y4Oe1Huw/1T+H7RiAJN7tO3FANCkRDpxRj"
    "unvlDFi817zwrqaR12TYY/B6k0gmSXZc7sGLJOL6uUT9ZmMxc=";
const std::string kDsa =
    "ssh-dss AAAAB3NzaC1kc3MAAACBAKAttm/FEObBnFonqzs7IrmXY2k9JHSWmuedmvN83ah99zA8+8wEQEzO4Z/0lqJyz+RashzT01wObZ4Ti99bi+2TO7"
    "dziFjvXGnzwjORDmO8E43pa8IuZTbRmzKcidcnjqAIw0yx7G34kmvFnNikKP+qAfiZwKwQN3a/pvOQ2SLVAAAAFQD7SO8os5T7EojqL6JxoO4TZ7wtWwAA"
    "AIBhhnJPsDMieXgxgwtBoAVl6AY50PUFRe2lYhrjvorB8urt0SLcwYDGGW+AHnOCMFyNFYFNdp3PgsN+VLcD1vrGc8F3gM+nzZfswyIUxds8ECO1EHrQdq"
    "D8mA8YFcuJrbz49rtsp2+DhdggdRmv4w+NB8Qjm5L8HpPFsBqNq08lDQAAAIBP0mw/umgMPhBMcmMP9wNpa6HQfO7UTfSEkdbclNXrMx16eph/ZCvwHE5i"
    "Vv2Lzy4uD2QRnULraeXD258teRFio9lMXqAZey8oSMTWoVKfLBQT7357L9JzpLR4PXrHcibmLLINKCzldjyHUdcrFG39l16ybzrZbX4A/qjPiPey2A==";
// An expired user certificate for "nobody" with a forced command, a source
// address and no pty (ssh-keygen -s).
const std::string kCert =
    "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIN4ZdxBR21qn096eX/Bx/pSf0YbZyrm2o"
    "Rpkj3YTVqdGAAAAINx9QpAYTF5av0qob3f1laSNmSgkH/paZpcQkvQSH8u8AAAAAAAAAAAAAAABAAAABnJldmlldwAAAAoAAAAGbm9ib2R5AAAAAF4L4QA"
    "AAAAAXg0ygAAAAE4AAAANZm9yY2UtY29tbWFuZAAAABQAAAAQL2Jpbi9lY2hvIEZPUkNFRAAAAA5zb3VyY2UtYWRkcmVzcwAAAA8AAAALMTAuOS45Lj"
    "kvMzIAAABwAAAAFXBlcm1pdC1YMTEtZm9yd2FyZGluZwAAAAAAAAAXcGVybWl0LWFnZW50LWZvcndhcmRpbmcAAAAAAAAAFnBlcm1pdC1wb3J0LWZvc"
    "ndhcmRpbmcAAAAAAAAADnBlcm1pdC11c2VyLXJjAAAAAAAAAAAAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIHSULTYhWPNdlndp4xUmJVoSz+h5q/q6sxQHT8"
    "TjG6C/AAAAUwAAAAtzc2gtZWQyNTUxOQAAAEC+1xvfJqIQbeSTb38tI13oNRAjuYVQdNijAj6V2cBurSIEalBH13EVer05W5NXyr4PMV8FovHc5AIrs2m5"
    "/2wO user";
// Security keys: the type, the key and the application "ssh:".
const std::string kSkEd =
    "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIIqI4910CfGV/VLbLTy6XXLKZwm/HZQSG/N0iAG0D29cAA"
    "AABHNzaDo=";
const std::string kSkEc =
    "sk-ecdsa-sha2-nistp256@openssh.com AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAyNTYAAABBBG/wO5SSQc4d"
    "rdQ1GeaWDgqFtBppoFwygQOqK84VlMoWPE91OlW/AdxT9sCwx+7ni0DG/30lqW4igrmJzvccFEoAAAAEc3NoOg==";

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
      {"RSA of 1024 bits, and under", kRsa768 + "\n" + kRsa1024 + "\n", {kRsa1024Fp}},
      {"DSA", kDsa + "\n" + kEd + "\n", {kEdFp}},
      {"a certificate", kCert + "\n" + kEc + "\n", {kEcFp}},
      {"security keys", kSkEd + "\n" + kSkEc + " yubikey\n" + kEd + "\n", {kEdFp}},
      {"line over 64 KiB", kEd + " " + std::string(kMaxKeyLine, 'x') + "\n" + kEc + "\n", {kEcFp}},
      {"line of 64 KiB", kEd + " " + std::string(kMaxKeyLine - kEd.size() - 1, 'x') + "\n", {kEdFp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fingerprints(ParseAuthorizedKeys(c.text)), c.fps);
  }
}

class Files : public copse::testing::TempDirTest {
 protected:
  // A file of mode 0600, whatever the umask.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    ::chmod((dir_ / name).c_str(), 0600);
    return (dir_ / name).string();
  }
  static int Mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(Files, ScanReadsLineByLineAndWrapsReadErrors) {
  // Lines across many reads, an overlong one among them, and no final newline.
  std::string text;
  for (int i = 0; i < 2000; i++) text += kEd + " key " + std::to_string(i) + "\n";
  text += kEc + std::string(3 * kMaxKeyLine, ' ') + "x\n" + kRsa768 + "\n" + kEc;
  const std::string path = Write("authorized_keys", text);
  std::vector<std::string> fps;
  auto all = ScanAuthorizedKeys(path, [&](const PublicKey& k) {
    fps.push_back(Fingerprint(k.blob));
    return true;
  });
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(fps.size(), 2002u);  // the short RSA key is there: the caller checks the offered key
  EXPECT_EQ(fps[1999], kEdFp);
  EXPECT_EQ(fps[2001], kEcFp);
  int seen = 0;
  ASSERT_TRUE(ScanAuthorizedKeys(path, [&](const PublicKey&) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3);

  auto missing = ScanAuthorizedKeys((dir_ / "none").string(), [](const PublicKey&) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "authorized keys: open " + (dir_ / "none").string() + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(copse::ErrorKind::NotFound));
  auto folder = ScanAuthorizedKeys(dir_.string(), [](const PublicKey&) { return true; });
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "authorized keys: read " + dir_.string() + ": Is a directory");
  // A FIFO is refused at once, never waited on.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = ScanAuthorizedKeys(fifo.string(), [](const PublicKey&) { return true; });
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "authorized keys: " + fifo.string() + " is not a regular file");
}

TEST_F(Files, KeysFileModesAsOpenSshsStrictModes) {
  const auto sub = dir_ / "data";
  const auto file = sub / "authorized_keys";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    int dir_mode, file_mode;
    uid_t dir_owner, file_owner;  // me: this process's user
    std::string at_fault;         // empty: passes
  };
  const uid_t me = static_cast<uid_t>(-1), nobody = 65534;
  const Case cases[] = {
      {"private", 0700, 0600, me, me, ""},
      {"readable by all", 0755, 0644, me, me, ""},
      {"file writable by all", 0755, 0666, me, me, file.string()},
      {"file writable by its group", 0755, 0620, me, me, file.string()},
      {"folder writable by all", 0777, 0600, me, me, sub.string()},
      {"folder writable by its group", 0770, 0600, me, me, sub.string()},
      {"sticky folder writable by all", 01777, 0600, me, me, root ? "" : sub.string()},
      {"file of another user", 0755, 0644, me, nobody, file.string()},
      {"folder of another user", 0755, 0644, nobody, me, sub.string()},
      {"sticky folder of another user", 01777, 0644, nobody, me, sub.string()},
  };
  std::filesystem::create_directory(sub);
  Write("data/authorized_keys", kEd + "\n");
  ::chmod(dir_.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.dir_owner == nobody || c.file_owner == nobody) && !root) continue;  // chown needs root
    ASSERT_EQ(::chown(sub.c_str(), c.dir_owner == me ? ::geteuid() : c.dir_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(file.c_str(), c.file_owner == me ? ::geteuid() : c.file_owner, static_cast<gid_t>(-1)), 0);
    ::chmod(sub.c_str(), static_cast<mode_t>(c.dir_mode));
    ::chmod(file.c_str(), static_cast<mode_t>(c.file_mode));
    auto r = CheckAuthorizedKeysModes(file.string());
    if (c.at_fault.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "authorized keys: " + c.at_fault + " is writable by other users");
    }
  }
  ::chown(sub.c_str(), ::geteuid(), static_cast<gid_t>(-1));
  ::chown(file.c_str(), ::geteuid(), static_cast<gid_t>(-1));
  ::chmod(sub.c_str(), 0700);
  ::chmod(file.c_str(), 0600);

  // The folders of the link's target are the ones checked.
  std::filesystem::create_directory(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0777);
  std::filesystem::create_symlink(file, dir_ / "open" / "link");
  EXPECT_TRUE(CheckAuthorizedKeysModes((dir_ / "open" / "link").string()));
  std::filesystem::rename(file, dir_ / "open" / "keys");
  std::filesystem::create_symlink(dir_ / "open" / "keys", file);
  auto linked = CheckAuthorizedKeysModes(file.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "authorized keys: " + (dir_ / "open").string() + " is writable by other users");
  EXPECT_TRUE(CheckAuthorizedKeysModes((dir_ / "none").string()));  // reading it says why
}

TEST_F(Files, HostKeyReadableByOthersIsNamed) {
  const std::string path = Write("host", "key");
  struct Case {
    int mode;
    bool warned;
  };
  for (const Case c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true}}) {
    SCOPED_TRACE(c.mode);
    ::chmod(path.c_str(), static_cast<mode_t>(c.mode));
    EXPECT_EQ(HostKeyWarning(path),
              c.warned ? fmt::format("host key {} is readable by other users (mode {:04o})", path, c.mode) : "");
  }
}

TEST_F(Files, HostKeyIsCreatedAsPkcs8OnceAndReusedAfter) {
  const auto path = dir_ / "data" / "sub" / "ssh_host_ed25519_key";
  auto first = loadOrCreateHostKey(path.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->Public().type, "ssh-ed25519");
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
      {"keys that never sign in",
       {"", Write("refused", kCert + "\n" + kSkEd + "\n" + kDsa + "\n" + kRsa768 + "\n"), host, {}},
       (dir_ / "refused").string() + " has no public keys: add the keys that may sign in, one per line"},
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
  EXPECT_EQ((*ok)->Settings().Listen, "127.0.0.1:2222");
  EXPECT_EQ((*ok)->Fingerprint().rfind("SHA256:", 0), 0u);
}

TEST_F(Files, NewWarnsOfFilesOthersCanReachButGoesOn) {
  const std::string keys = Write("authorized_keys", kEd + "\n");
  const std::string host = (dir_ / "host").string();
  ::chmod(dir_.c_str(), 0700);
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(Server::New({"", keys, host, log}));
  EXPECT_EQ(lines, std::vector<std::string>{});

  ::chmod(keys.c_str(), 0666);
  ::chmod(host.c_str(), 0644);
  auto s = Server::New({"", keys, host, log});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(lines, (std::vector<std::string>{"ssh: authorized keys: " + keys + " is writable by other users",
                                             "ssh: host key " + host + " is readable by other users (mode 0644)"}));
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
