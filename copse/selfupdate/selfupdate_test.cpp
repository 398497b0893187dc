#include "copse/selfupdate/selfupdate.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "copse/base/runtime.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/fake_http.hpp"
#include "copse/testing/proc.hpp"
#include "copse/testing/temp_dir.hpp"

namespace copse::selfupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- restart probe: this test binary re-executed by Restart ---------------
//
// With SELFUPDATE_RESTART_PROBE=before the binary opens descriptors without
// close-on-exec, then restarts into itself; with =after (set before the
// exec, so it travels in the environment) it prints its PID and every
// descriptor above 2 it holds, and ends.
int RestartProbe() {
  const char* stage = std::getenv("SELFUPDATE_RESTART_PROBE");
  if (stage == nullptr) return 0;
  if (std::string_view(stage) == "before") {
    int p[2];
    if (::pipe(p) != 0) ::_exit(10);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || ::listen(s, 1) != 0) ::_exit(11);
    std::printf("before pid=%d\n", ::getpid());
    std::fflush(stdout);
    ::setenv("SELFUPDATE_RESTART_PROBE", "after", 1);
    auto r = Restart(fs::read_symlink("/proc/self/exe").string());
    std::printf("restart failed: %s\n", r ? "returned" : r.error().message().c_str());
    std::fflush(stdout);
    ::_exit(12);
  }
  std::string fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd > 2) fds += std::to_string(fd) + ",";
  }
  std::printf("after pid=%d fds=%s\n", ::getpid(), fds.c_str());
  std::fflush(stdout);
  ::_exit(0);
}
const int kRestartProbe = RestartProbe();

TEST(Restart, ReexecutesInPlaceWithOnlyStandardDescriptors) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  tests::Proc p(self, {"--some", "args"}, {{"SELFUPDATE_RESTART_PROBE", "before"}}, "");
  ASSERT_EQ(p.Wait(), 0) << p.Out() << p.Err();
  std::smatch before, after;
  const std::string out = p.Out();
  ASSERT_TRUE(std::regex_search(out, before, std::regex("before pid=(\\d+)"))) << out;
  ASSERT_TRUE(std::regex_search(out, after, std::regex("after pid=(\\d+) fds=(\\S*)"))) << out;
  EXPECT_EQ(before[1], after[1]) << "same process";
  // Only the descriptor of the listing itself (the directory) may remain.
  EXPECT_LE(std::count(after[2].first, after[2].second, ','), 1) << "leaked: " << after[2];
}

// --- versions and the checksum list ---------------------------------------

TEST(ParseVersion, ReleaseVersionsOnly) {
  struct Case {
    std::string_view in;
    std::optional<Version> want;
  };
  const Case cases[] = {
      {"v1.2.3", Version{1, 2, 3}},   {"v01.2.3", Version{1, 2, 3}}, {"v0.0.0", Version{0, 0, 0}},
      {"v10.20.30", Version{10, 20, 30}}, {"1.2.3", {}},          {"v1.2", {}},
      {"v1.2.3.4", {}},               {"v1.2.3-rc1", {}},            {"v1.2.3+meta", {}},
      {"v1.2.x", {}},                 {"", {}},                      {"v", {}},
      {"v1..3", {}},                  {"v1.2.", {}},                 {"v.1.2", {}},
      {"v1.2. 3", {}},                {"V1.2.3", {}},                {"v1.2.-3", {}},
      {"v99999999999999999999.0.0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parseVersion(c.in), c.want);
  }
  // Numbers, not text, decide.
  EXPECT_GT(*parseVersion("v1.10.0"), *parseVersion("v1.2.3"));
  EXPECT_GT(*parseVersion("v2.0.0"), *parseVersion("v1.99.99"));
  EXPECT_EQ(*parseVersion("v01.02.03"), *parseVersion("v1.2.3"));
  EXPECT_LT(*parseVersion("v1.2.2"), *parseVersion("v1.2.3"));
}

TEST(ExpectedChecksum, LineForms) {
  const std::string asset = "tamarin_v0.1.8_linux_amd64.tar.gz";
  struct Case {
    std::string list;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"abc  tamarin_v0.1.8_linux_amd64.tar.gz\n", "abc"},
      {"ABCdef *tamarin_v0.1.8_linux_amd64.tar.gz", "abcdef"},          // binary-mode star, upper case
      {"111 other.tar.gz\n222 tamarin_v0.1.8_linux_amd64.tar.gz\r\n", "222"},
      {"111 tamarin_v0.1.8_linux_amd64.tar.gz\n222 tamarin_v0.1.8_linux_amd64.tar.gz\n", "222"},  // last wins
      {"111 tamarin_v0.1.8_linux_amd64.tar.gz extra\n", std::nullopt},  // three fields
      {"tamarin_v0.1.8_linux_amd64.tar.gz\n", std::nullopt},
      {"111 **tamarin_v0.1.8_linux_amd64.tar.gz\n", std::nullopt},      // one star only
      {"111 tamarin_v0.1.8_linux_amd64.tar.gz.sig\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(ExpectedChecksum(c.list, asset), c.want);
  }
}

TEST(Sha256Hex, KnownDigests) {
  // FIPS 180-2's examples, and one longer than a block.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000, 'a')), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// --- archives ---------------------------------------------------------------

struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
};

// Writes a gzip-compressed tar in memory with libarchive.
class TarGzWriter {
 public:
  TarGzWriter() : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_pax_restricted(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open(
        a_, &out_, nullptr,
        [](struct archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
          static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
  }
  // An entry of size bytes; a regular file's content comes from write(chunk).
  void Add(const std::string& name, unsigned type, std::size_t size,
           const std::function<void(const std::function<void(std::string_view)>&)>& content) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, name.c_str());
    archive_entry_set_filetype(en, type);
    archive_entry_set_perm(en, 0755);
    if (type == AE_IFLNK) archive_entry_set_symlink(en, "elsewhere");
    archive_entry_set_size(en, type == AE_IFREG ? static_cast<la_int64_t>(size) : 0);
    archive_write_header(a_, en);
    if (type == AE_IFREG) content([this](std::string_view chunk) { archive_write_data(a_, chunk.data(), chunk.size()); });
    archive_entry_free(en);
  }
  std::string Finish() {
    archive_write_close(a_);
    archive_write_free(a_);
    return std::move(out_);
  }

 private:
  struct archive* a_;
  std::string out_;
};

std::string TarGz(const std::vector<Entry>& entries) {
  TarGzWriter w;
  for (const auto& e : entries) {
    w.Add(e.name, e.type, e.content.size(), [&](const auto& write) { write(e.content); });
  }
  return w.Finish();
}

TEST(Extract, TakesTheProgramOneFolderDeep) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;  // content, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {"one folder deep", {{"t_v1/README", "r"}, {"t_v1/tamarin", "prog"}}, "prog", true},
      {"first match wins", {{"a/tamarin", "first"}, {"b/tamarin", "second"}}, "first", true},
      {"top level", {{"tamarin", "prog"}}, "no tamarin inside the archive", false},
      {"two folders deep", {{"a/b/tamarin", "prog"}}, "no tamarin inside the archive", false},
      {"a folder of that name", {{"a/tamarin/", "", AE_IFDIR}}, "no tamarin inside the archive", false},
      {"symlink skipped", {{"a/tamarin", "", AE_IFLNK}, {"b/tamarin", "real"}}, "real", true},
      {"other name", {{"a/tamarin-helper", "x"}}, "no tamarin inside the archive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract(TarGz(c.entries), "tamarin");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // Not gzip, and an archive cut short: errors.
  EXPECT_FALSE(extract("plain text, not an archive", "tamarin"));
  std::string noise(200000, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = static_cast<char>(rng());
  std::string gz = TarGz({{"a/tamarin", noise}});
  gz.resize(gz.size() / 2);  // cut inside the program's own bytes
  EXPECT_FALSE(extract(gz, "tamarin"));
}

// A program entry longer than the limit is cut there, without an error.
TEST(Extract, CutsAnOverlongProgramAtTheLimit) {
  TarGzWriter w;
  const std::size_t size = kMaxProgram + 4096;
  w.Add("d/tamarin", AE_IFREG, size, [size](const auto& write) {
    const std::string block(1 << 20, 'x');
    for (std::size_t done = 0; done < size; done += block.size()) {
      write(std::string_view(block).substr(0, std::min(block.size(), size - done)));
    }
  });
  auto r = extract(w.Finish(), "tamarin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), kMaxProgram);
}

// A ustar header of a regular file (size in octal, up to 8 GiB - 1).
std::string TarHeader(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  auto put = [&h](std::size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  put(0, name);
  put(100, "0000755");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  put(148, std::string(8, ' '));
  h[156] = '0';
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  return h;
}

// data as one gzip member; members joined end to end are one gzip stream.
std::string GzipMember(std::string_view data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  struct archive_entry* en = archive_entry_new();
  archive_entry_set_filetype(en, AE_IFREG);
  archive_write_header(a, en);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(en);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The program entry and the end of the archive, as the last member.
std::string ProgramMember(const std::string& name, const std::string& content) {
  std::string t = TarHeader(name, content.size()) + content;
  t.resize((t.size() + 511) / 512 * 512 + 1024, '\0');
  return GzipMember(t);
}

// Only gzip-compressed tar is read, and at most 1 GiB of it is unpacked,
// counting what is skipped: an entry that announces more than is left is
// refused before any of it is read.
TEST(Extract, GzipOnlyAndBoundedWork) {
  const std::string too_much = "archive: more than 1073741824 bytes unpacked";
  const std::string not_gzip = "archive: not in gzip format";
  // 64 MiB of zeros, compressed once and repeated.
  const std::string zeros = GzipMember(std::string(64u << 20, '\0'));
  auto repeated = [&zeros](int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += zeros;
    return out;
  };
  std::string plain_tar = TarHeader("d/tamarin", 4) + "prog";
  plain_tar.resize(512 * 2 + 1024, '\0');
  struct Case {
    std::string name, archive, want;  // want: the program, or the error
    bool ok;
  };
  const Case cases[] = {
      {"uncompressed tar", plain_tar, not_gzip, false},
      {"1,024 NUL bytes", std::string(1024, '\0'), not_gzip, false},
      {"a tar compressed twice", GzipMember(GzipMember(plain_tar)), not_gzip, false},
      {"gzip of something else", GzipMember("not a tar archive at all, but long enough to be looked at" +
                                            std::string(600, 'x')),
       "", false},
      {"an entry announcing 4 GiB, refused before its data",
       GzipMember(TarHeader("d/junk", 4ull << 30)) + ProgramMember("d/tamarin", "prog"), too_much, false},
      {"a program announcing 4 GiB", GzipMember(TarHeader("d/tamarin", 4ull << 30)), too_much, false},
      {"640 MiB skipped, then another 640 MiB announced",
       GzipMember(TarHeader("d/junk1", 640u << 20)) + repeated(10) + GzipMember(TarHeader("d/junk2", 640u << 20)) +
           repeated(10) + ProgramMember("d/tamarin", "prog"),
       too_much, false},
      {"896 MiB skipped is within the bound",
       GzipMember(TarHeader("d/junk", 896u << 20)) + repeated(14) + ProgramMember("d/tamarin", "prog"), "prog", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract(c.archive, "tamarin");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << "unpacked " << r->size() << " bytes";
      if (!c.want.empty()) {
        EXPECT_EQ(r.error().message(), c.want);
      }
      EXPECT_NE(r.error().message(), "no tamarin inside the archive");
    }
  }
}

// --- the verify step ------------------------------------------------------

class TempDir : public copse::testing::TempDirTest {
 protected:
  std::string Write(const std::string& name, const std::string& content, fs::perms mode = fs::perms(0755)) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, mode);
    return p.string();
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

using VerifyRuns = TempDir;

TEST_F(VerifyRuns, ChecksTheVersionAnswer) {
  struct Case {
    std::string name, script, error;  // empty error: passes
  };
  const Case cases[] = {
      {"exact answer with a line end", "echo 'tamarin v0.1.8'", ""},
      {"blanks around it", "printf '  tamarin v0.1.8 \\n\\n'", ""},
      {"only the one argument", "[ \"$#\" = 1 ] && [ \"$1\" = -version ] && echo tamarin v0.1.8", ""},
      {"another program name", "echo 'marmot v0.1.8'", "it reports \"marmot v0.1.8\", expected \"tamarin v0.1.8\""},
      {"another version", "echo 'tamarin v0.1.7'", "it reports \"tamarin v0.1.7\", expected \"tamarin v0.1.8\""},
      {"control characters are escaped", "printf 'tamarin\\nv0.1.8\\033'",
       "it reports \"tamarin\\nv0.1.8\\x1b\", expected \"tamarin v0.1.8\""},
      {"non-zero exit", "echo 'tamarin v0.1.8'; exit 3", "exit status 3"},
      {"ended by a signal", "echo 'tamarin v0.1.8'; kill -TERM $$", "signal: Terminated"},
      {"output on standard error does not count", "echo 'tamarin v0.1.8' >&2", "it reports \"\", expected \"tamarin v0.1.8\""},
      {"a child left behind does not hold it up", "sleep 600 & echo 'tamarin v0.1.8'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("prog", "#!/bin/sh\n" + c.script + "\n");
    const auto start = Clock::now();
    auto r = verifyRuns("tamarin", 10s)(path, "v0.1.8");
    EXPECT_LT(Clock::now() - start, 8s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(VerifyRuns, FailsOnWhatCannotRunOrNeverEnds) {
  auto missing = verifyRuns("tamarin")((dir_ / "nothing").string(), "v0.1.8");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("fork/exec"), std::string::npos) << missing.error().message();

  auto not_executable = verifyRuns("tamarin")(Write("plain", "#!/bin/sh\necho tamarin v0.1.8\n", fs::perms(0644)), "v0.1.8");
  EXPECT_FALSE(not_executable);

  // A program that never ends is killed at the limit, with whatever it started.
  const std::string marker = (dir_ / "grandchild.pid").string();
  const std::string hang = Write("hang", "#!/bin/sh\nsleep 600 &\necho $! > " + marker + "\nexec sleep 600\n");
  auto r = verifyRuns("tamarin", 500ms)(hang, "v0.1.8");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  const pid_t grandchild = std::stoi(Read(marker));
  EXPECT_TRUE([&] {
    for (int i = 0; i < 2000; i++) {
      if (::kill(grandchild, 0) != 0) return true;
      ::usleep(10000);
    }
    return false;
  }()) << "the program's own child outlived the limit";
}

// --- the download's peak memory ----------------------------------------------

// VmHWM of this process, in bytes.
int64_t PeakMemory() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// With SELFUPDATE_DOWNLOAD_PROBE=URL the test binary, started by the test
// below, only downloads URL as a release archive and prints its peak memory
// before and after.
TEST(Download, PeakProbe) {
  const char* url = std::getenv("SELFUPDATE_DOWNLOAD_PROBE");
  if (url == nullptr) GTEST_SKIP() << "runs as the child of Download.PeakStaysWithinTheBound";
  Runtime rt;
  HttpClient client;
  const int64_t before = PeakMemory();
  auto r = rt.BlockOn(get(Context::Background(), client, url, kMaxArchive, [](int64_t, int64_t) {}));
  std::printf("before=%lld after=%lld error=%s\n", static_cast<long long>(before), static_cast<long long>(PeakMemory()),
              r ? "" : r.error().message().c_str());
}

// An oversized archive, with or without its length announced, never takes
// more memory than the bound and one read.
TEST(Download, PeakStaysWithinTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory would be counted";
#endif
  testing::FakeHttpServer srv;
  const std::string piece(kReadChunk, 'a');
  // size bytes of body, announced as `announced` (0: chunked).
  auto serve = [&](const std::string& path, uint64_t size, uint64_t announced) {
    auto provide = [&piece, size](size_t off, size_t, httplib::DataSink& sink) {
      if (off >= size) return false;
      return sink.write(piece.data(), std::min<size_t>(piece.size(), size - off));
    };
    srv.Get(path, [=](const httplib::Request&, httplib::Response& res) {
      if (announced == 0) {
        res.set_chunked_content_provider("application/octet-stream", [provide](size_t off, httplib::DataSink& sink) {
          return provide(off, 0, sink);
        });
      } else {
        res.set_content_provider(announced, "application/octet-stream", provide);
      }
    });
  };
  serve("/bound-plus-one", kMaxArchive + 1, kMaxArchive + 1);
  serve("/announced-5GB", 400u << 20, 5'000'000'000ull);
  serve("/chunked", 400u << 20, 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const std::string path : {"/bound-plus-one", "/announced-5GB", "/chunked"}) {
    SCOPED_TRACE(path);
    tests::Proc p(self, {"--gtest_filter=Download.PeakProbe"}, {{"SELFUPDATE_DOWNLOAD_PROBE", srv.Url() + path}}, "");
    ASSERT_EQ(p.Wait(), 0) << p.Out() << p.Err();
    std::smatch m;
    const std::string out = p.Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("before=(\\d+) after=(\\d+) error=(.*)"))) << out;
    EXPECT_EQ(m[3].str(), srv.Url() + path + " is larger than 314572800 bytes");
    const int64_t grown = std::stoll(m[2]) - std::stoll(m[1]);
    std::printf("%s: peak grew by %.1f MiB (bound %.1f MiB)\n", path.c_str(), static_cast<double>(grown) / (1 << 20),
                static_cast<double>(kMaxArchive + kReadChunk) / (1 << 20));
    // The body, one read, and a little of the transfer's own.
    EXPECT_LE(grown, static_cast<int64_t>(kMaxArchive + kReadChunk + (8u << 20)));
  }
}

// --- the check against a release server ----------------------------------

constexpr char kAsset[] = "tamarin_v0.1.8_linux_amd64.tar.gz";

// A Gitea-compatible release server: the latest-release answer, and files
// under /dl/. Everything it serves can be changed between checks.
class ReleaseServer {
 public:
  explicit ReleaseServer(testing::FakeHttpServer::Tls tls = testing::FakeHttpServer::Tls::Off) : srv_(tls) {
    srv_.Get("/api/v1/repos/Quorvane/tamarin/releases/latest", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      agents_.push_back(req.get_header_value("User-Agent"));
      paths_.push_back(req.path);
      res.status = latest_status;
      res.set_content(latest, "application/json");
    });
    srv_.Get("/dl/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      agents_.push_back(req.get_header_value("User-Agent"));
      paths_.push_back(req.path);
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      if (auto st = status.find(req.matches[1]); st != status.end()) res.status = st->second;
      if (!chunked) {
        res.set_content(it->second, "application/octet-stream");
        return;
      }
      auto body = std::make_shared<std::string>(it->second);
      res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
        if (off < body->size()) {
          sink.write(body->data() + off, std::min<size_t>(32768, body->size() - off));
        } else {
          sink.done();
        }
        return true;
      });
    });
  }

  std::string URL() const { return srv_.Url(); }
  const std::string& CaFile() const { return srv_.CaFile(); }
  httplib::Server& Server() { return srv_.Server(); }
  // A release of tag with the given assets (name -> file under /dl/).
  void Release(const std::string& tag, const std::vector<std::string>& assets, bool prerelease = false,
               bool draft = false) {
    nlohmann::json j = {{"tag_name", tag}, {"prerelease", prerelease}, {"draft", draft}, {"assets", nlohmann::json::array()}};
    for (const auto& a : assets) j["assets"].push_back({{"name", a}, {"browser_download_url", URL() + "/dl/" + a}});
    std::lock_guard lk(mu_);
    latest = j.dump();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  std::vector<std::string> Agents() {
    std::lock_guard lk(mu_);
    return agents_;
  }

  // Set before a check.
  std::string latest;
  int latest_status = 200;
  std::map<std::string, std::string> files;
  std::map<std::string, int> status;  // a file served with another status than 200
  bool chunked = false;

 private:
  testing::FakeHttpServer srv_;
  std::mutex mu_;
  std::vector<std::string> agents_, paths_;
};

// A program that answers -version with "tamarin TAG", padded with noise so
// its archive takes many reads.
std::string ProgramFor(const std::string& answer, std::size_t noise) {
  std::string p = "#!/bin/sh\necho '" + answer + "'\nexit 0\n";
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < noise; i++) p.push_back(static_cast<char>(rng()));
  return p;
}

class Check : public TempDir {
 protected:
  void SetUp() override {
    exe_ = Write("tamarin", "old program");
    program_ = ProgramFor("tamarin v0.1.8", 2 << 20);
    Publish(TarGz({{"tamarin_v0.1.8_linux_amd64/tamarin", program_}}));
    rel_.Release("v0.1.8", {kAsset, "SHA256SUMS"});
  }

  // Serves archive with a checksum list that names it correctly.
  void Publish(const std::string& archive) {
    rel_.files[kAsset] = archive;
    rel_.files["SHA256SUMS"] = Sha256Hex("other") + "  other.tar.gz\n" + Sha256Hex(archive) + "  " + kAsset + "\n";
  }

  Config MakeConfig() {
    Config c;
    c.Server = rel_.URL() + "//";
    c.Repo = "Quorvane/tamarin";
    c.App = "tamarin";
    c.Current = "v0.1.7";
    c.OS = "linux";
    c.Arch = "amd64";
    c.ExePath = exe_;
    c.Logf = [this](std::string_view m) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(m);
    };
    c.Progress = [this](const Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    c.Restart = [this](const std::string& path) -> Result<void> {
      std::lock_guard lk(mu_);
      restarted_.push_back(path);
      if (!restart_error_.empty()) return Fail(restart_error_);
      return {};
    };
    return c;
  }
  CheckResult RunCheck(Config c) { return rt_.BlockOn(CheckOnce(Context::Background(), std::move(c))); }
  CheckResult RunCheck() { return RunCheck(MakeConfig()); }

  std::vector<Event> Lined() {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (!e.Line.empty()) out.push_back(e);
    }
    return out;
  }
  std::vector<Event> Ticks() {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.Stage == "downloading" && e.Pct != 6) out.push_back(e);
    }
    return out;
  }

  Runtime rt_;
  ReleaseServer rel_;
  std::string exe_, program_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> logs_, restarted_;
  std::string restart_error_;
};

TEST_F(Check, InstallsAndRestartsIntoANewerRelease) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no announced length" : "announced length");
    Write("tamarin", "old program");
    events_.clear();
    logs_.clear();
    restarted_.clear();
    rel_.chunked = chunked;
    const auto r = RunCheck();
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.tag, "v0.1.8");
    EXPECT_EQ(Read(exe_), program_);
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms(0777), fs::perms(0755));
    EXPECT_FALSE(fs::exists(dir_ / ".tamarin.new"));
    EXPECT_EQ(restarted_, std::vector<std::string>{exe_});

    const std::string server = rel_.URL();
    const std::vector<Event> want = {
        {"checking", 2, "Checking " + server + " for the newest release of tamarin"},
        {"checking", 5, "v0.1.8 is available (running v0.1.7)"},
        {"downloading", 6, std::string("Downloading ") + kAsset},
        {"verifying", 88, "Verifying the checksum"},
        {"verifying", 90, "The checksum matches"},
        {"installing", 92, "Unpacking the new binary"},
        {"installing", 94, "Checking that the new binary starts"},
        {"installing", 97, "Replacing " + exe_},
        {"restarting", 100, "Installed v0.1.8; restarting into it"},
    };
    std::vector<Event> steps;
    std::vector<std::string> download_lines;
    for (const auto& e : Lined()) {
      if (e.Stage == "downloading" && e.Pct != 6) {
        download_lines.push_back(e.Line);
      } else {
        steps.push_back(e);
      }
    }
    EXPECT_EQ(steps, want);

    const auto t = Ticks();
    ASSERT_GT(t.size(), 8u) << "one event per read";
    EXPECT_LE(t.size(), rel_.files[kAsset].size() / kReadChunk + 1) << "one event per 64 KiB read";
    if (!chunked) {
      int last = 6;
      for (const auto& e : t) {
        EXPECT_GE(e.Pct, last);
        last = e.Pct;
      }
      EXPECT_EQ(t.back().Pct, 86);
      ASSERT_EQ(download_lines.size(), 4u);
      const std::regex line("Downloaded \\d+\\.\\d of \\d+\\.\\d MB \\((\\d+)%\\)");
      int quarter = 1;
      for (const auto& l : download_lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(std::stoi(m[1]) / 25, quarter++) << l;
      }
      EXPECT_NE(download_lines.back().find("(100%)"), std::string::npos);
    } else {
      for (const auto& e : t) EXPECT_EQ(e, (Event{"downloading", -1, ""}));
    }
    EXPECT_EQ(logs_, (std::vector<std::string>{
                         std::string("auto-update: v0.1.8 is available (running v0.1.7); downloading ") + kAsset,
                         "auto-update: installed v0.1.8, restarting"}));
  }
  for (const auto& a : rel_.Agents()) EXPECT_EQ(a, "marmots-selfupdate");
}

TEST_F(Check, NothingNewerIsDone) {
  struct Case {
    std::string name, tag;
    bool prerelease = false, draft = false;
  };
  const Case cases[] = {
      {"same version", "v0.1.7"},
      {"older", "v0.1.6"},
      {"text order is not version order", "v0.1.10", true},  // newer, but a prerelease
      {"draft", "v0.2.0", false, true},
      {"not a release version", "v0.2.0-rc1"},
      {"no tag", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    rel_.Release(c.tag, {kAsset, "SHA256SUMS"}, c.prerelease, c.draft);
    const auto r = RunCheck();
    EXPECT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.tag, "");
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), (Event{"done", 100, "Already on the newest release (v0.1.7)"}));
    EXPECT_EQ(Read(exe_), "old program");
  }
  // v0.1.10 is newer than v0.1.7 by number.
  rel_.Release("v0.1.10", {"tamarin_v0.1.10_linux_amd64.tar.gz", "SHA256SUMS"});
  const auto r = RunCheck();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "SHA256SUMS does not list tamarin_v0.1.10_linux_amd64.tar.gz");
  for (const auto& p : rel_.Paths()) EXPECT_EQ(p.find("/dl/tamarin_"), std::string::npos) << p;
}

TEST_F(Check, FailuresKeepTheRunningProgram) {
  const std::string latest_url = rel_.URL() + "/api/v1/repos/Quorvane/tamarin/releases/latest";
  struct Case {
    std::string name;
    std::function<void(ReleaseServer&, Config&)> set_up;
    std::string error;
    bool downloads_archive = false;
  };
  const std::string no_asset =
      std::string("release v0.1.8 has no ") + kAsset + " with SHA256SUMS yet (it may still be building); will retry";
  const Case cases[] = {
      {"no archive", [](ReleaseServer& s, Config&) { s.Release("v0.1.8", {"SHA256SUMS"}); }, no_asset},
      {"no checksum list", [](ReleaseServer& s, Config&) { s.Release("v0.1.8", {kAsset}); }, no_asset},
      {"an asset with an empty URL",
       [](ReleaseServer& s, Config&) {
         s.latest = nlohmann::json({{"tag_name", "v0.1.8"},
                                    {"assets", {{{"name", kAsset}, {"browser_download_url", ""}},
                                                {{"name", "SHA256SUMS"}, {"browser_download_url", s.URL() + "/dl/SHA256SUMS"}}}}})
                        .dump();
       },
       no_asset},
      {"list without the archive",
       [](ReleaseServer& s, Config&) { s.files["SHA256SUMS"] = "abc  tamarin_v0.1.8_linux_arm64.tar.gz\n"; },
       std::string("SHA256SUMS does not list ") + kAsset},
      {"checksum mismatch",
       [](ReleaseServer& s, Config&) {
         s.files["SHA256SUMS"] = Sha256Hex("something else") + " *" + kAsset + "\n";
       },
       std::string("checksum mismatch for ") + kAsset + ": not installing", true},
      {"program at the top level",
       [this](ReleaseServer&, Config&) { Publish(TarGz({{"tamarin", program_}})); }, "no tamarin inside the archive",
       true},
      {"another version inside",
       [this](ReleaseServer&, Config&) { Publish(TarGz({{"d/tamarin", ProgramFor("tamarin v0.1.9", 0)}})); },
       "the new binary failed its check, keeping the old one: it reports \"tamarin v0.1.9\", expected \"tamarin v0.1.8\"",
       true},
      {"latest answer of 1 MiB + 1 byte",
       [](ReleaseServer& s, Config&) { s.latest = std::string((1 << 20) + 1, ' '); },
       "checking for a new release: " + latest_url + " is larger than 1048576 bytes"},
      {"checksum list of 1 MiB + 1 byte",
       [](ReleaseServer& s, Config&) { s.files["SHA256SUMS"] = std::string((1 << 20) + 1, '#'); },
       rel_.URL() + "/dl/SHA256SUMS is larger than 1048576 bytes"},
      {"latest answer 404", [](ReleaseServer& s, Config&) { s.latest_status = 404; },
       "checking for a new release: " + latest_url + ": 404 Not Found"},
      {"archive 404", [](ReleaseServer& s, Config&) { s.files.erase(kAsset); },
       rel_.URL() + "/dl/" + kAsset + ": 404 Not Found", true},
      {"latest answer not JSON", [](ReleaseServer& s, Config&) { s.latest = "<html>"; },
       "reading the latest release: "},
      {"assets of the wrong type", [](ReleaseServer& s, Config&) { s.latest = R"({"tag_name":"v0.1.8","assets":{}})"; },
       "reading the latest release: "},
      {"unreachable server", [](ReleaseServer&, Config& c) { c.Server = "http://127.0.0.1:1"; },
       "checking for a new release: "},
      {"windows", [](ReleaseServer&, Config& c) { c.OS = "windows"; }, "auto-update is not supported on Windows"},
      {"development build", [](ReleaseServer&, Config& c) { c.Current = "v0.1.7-dev"; },
       "\"v0.1.7-dev\" is not a release version"},
      {"no release server", [](ReleaseServer&, Config& c) { c.Server = ""; }, "this build has no release server set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    restarted_.clear();
    Publish(TarGz({{"tamarin_v0.1.8_linux_amd64/tamarin", program_}}));
    rel_.Release("v0.1.8", {kAsset, "SHA256SUMS"});
    rel_.latest_status = 200;
    const std::size_t seen_before = rel_.Paths().size();
    Config cfg = MakeConfig();
    c.set_up(rel_, cfg);
    const auto r = RunCheck(cfg);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message().substr(0, c.error.size()), c.error) << r.error->message();
    EXPECT_EQ(r.tag, "");
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), (Event{"failed", -1, "Failed: " + r.error->message()}));
    EXPECT_EQ(Read(exe_), "old program");
    EXPECT_FALSE(fs::exists(dir_ / ".tamarin.new"));
    EXPECT_TRUE(restarted_.empty());
    const auto paths = rel_.Paths();
    const bool fetched = std::find(paths.begin() + static_cast<long>(seen_before), paths.end(),
                                   std::string("/dl/") + kAsset) != paths.end();
    EXPECT_EQ(fetched, c.downloads_archive);
  }
}

// An error page in place of the archive is no download: no progress beyond
// "Downloading", and the failure keeps the last number.
TEST_F(Check, ErrorAnswerForTheArchiveShowsNoProgress) {
  rel_.files[kAsset] = std::string(300000, 'e');
  rel_.status[kAsset] = 500;
  const auto r = RunCheck();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), rel_.URL() + "/dl/" + kAsset + ": 500 Internal Server Error");
  EXPECT_TRUE(Ticks().empty());
  const auto lines = Lined();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], (Event{"downloading", 6, std::string("Downloading ") + kAsset}));
  EXPECT_EQ(lines.back().Stage, "failed");
}

TEST_F(Check, ChecksumListOfExactlyTheLimitIsAccepted) {
  const std::string line = Sha256Hex(rel_.files[kAsset]) + "  " + kAsset + "\n";
  std::string sums = std::string((1 << 20) - line.size() - 1, '#') + "\n" + line;
  ASSERT_EQ(sums.size(), 1u << 20);
  rel_.files["SHA256SUMS"] = sums;
  const auto r = RunCheck();
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.tag, "v0.1.8");
}

TEST_F(Check, RestartFailureKeepsTheInstalledProgram) {
  restart_error_ = "exec format error";
  const auto r = RunCheck();
  EXPECT_EQ(r.tag, "v0.1.8");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "installed v0.1.8 but could not restart into it (it will start with the next restart): exec format error");
  EXPECT_EQ(Read(exe_), program_);
  EXPECT_EQ(events_.back(), (Event{"failed", -1, "Failed: " + r.error->message()}));
}

// Root in a mount namespace of its own (the ctest entry that runs it sets
// SELFUPDATE_PRIVATE_MOUNTS): root ignores mode bits, a read-only bind
// mount does not.
TEST_F(Check, ReadOnlyFolderFailsBeforeAnythingRuns) {
  if (::getuid() != 0 || std::getenv("SELFUPDATE_PRIVATE_MOUNTS") == nullptr) {
    GTEST_SKIP() << "needs root inside a private mount namespace (the copse_selfupdate_readonly_test entry)";
  }
  ASSERT_EQ(::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const auto r = RunCheck();
  ::umount2(dir_.c_str(), MNT_DETACH);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message().rfind("can't write next to " + exe_ + " (is its folder writable by this user?): open ", 0),
            0u)
      << r.error->message();
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_TRUE(restarted_.empty());
}

// Run's refusals return at once and never contact the server; an ended
// context ends it without a word.
TEST_F(Check, RunRefusesAtOnce) {
  struct Case {
    std::string name;
    std::function<void(Config&)> set_up;
    std::string log;  // empty: nothing logged
  };
  const Case cases[] = {
      {"development build", [](Config& c) { c.Current = "v0.1.7-dev"; },
       "auto-update: this is a development build (\"v0.1.7-dev\"), so it will not update itself"},
      {"windows", [](Config& c) { c.OS = "windows"; },
       "auto-update: not supported on Windows, because a running program can't be replaced; update it by hand"},
      {"no release server", [](Config& c) { c.Server = ""; },
       "auto-update: this build has no release server set (TAMARIN_RELEASE_SERVER), so it will not update itself"},
      {"context ended", [](Config&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    Config cfg = MakeConfig();
    c.set_up(cfg);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.log.empty()) cancel();
    rt_.BlockOn(selfupdate::Run(ctx, cfg));
    EXPECT_EQ(logs_, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  EXPECT_TRUE(rel_.Paths().empty());
}

// A ".new" left as a link to another file is removed, not followed: the
// file it names keeps its content and the program path gets a regular file
// of mode 0755 whatever the umask.
TEST_F(Check, NewFileIsMadeAfreshWithoutFollowingLinks) {
  const std::string victim = Write("victim", "victim data", fs::perms(0644));
  fs::create_symlink("victim", dir_ / ".tamarin.new");
  const mode_t old_mask = ::umask(077);
  const auto r = RunCheck();
  ::umask(old_mask);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(Read(victim), "victim data");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms(0777), fs::perms(0644));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(exe_)));
  EXPECT_EQ(Read(exe_), program_);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms(0777), fs::perms(0755));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".tamarin.new")));
}

// Two checks at once: the second finds the first under way after its
// release check, waits for it, then compares with what it installed (its
// restart failed) or installs itself (when the first one failed).
TEST_F(Check, OneInstallAtATime) {
  for (const bool first_installs : {false, true}) {  // in this order: a failed restart is remembered
    SCOPED_TRACE(first_installs ? "the first installs" : "the first fails its check");
    Write("tamarin", "old program");
    restart_error_ = first_installs ? "exec format error" : "";
    std::atomic<bool> first_verifies{false}, second_waits{false};
    std::vector<Event> second_events;
    Config first = MakeConfig();
    first.Verify = [&, verify = verifyRuns("tamarin")](const std::string& path, const std::string& tag) -> Result<void> {
      first_verifies = true;
      EXPECT_TRUE(testing::Eventually([&] { return second_waits.load(); }));
      if (!first_installs) return Fail("it reports \"\", expected \"tamarin v0.1.8\"");
      return verify(path, tag);
    };
    Config second = MakeConfig();
    second.Logf = [&](std::string_view m) {
      if (m == "auto-update: another install is under way; waiting for it to end") second_waits = true;
    };
    second.Progress = [&](const Event& e) { second_events.push_back(e); };
    auto one = asio::co_spawn(rt_.executor(), CheckOnce(Context::Background(), first), asio::use_future);
    ASSERT_TRUE(testing::Eventually([&] { return first_verifies.load(); }));
    auto two = asio::co_spawn(rt_.executor(), CheckOnce(Context::Background(), second), asio::use_future);
    const CheckResult r1 = one.get(), r2 = two.get();
    EXPECT_EQ(r1.tag, first_installs ? "v0.1.8" : "");
    ASSERT_TRUE(r1.error);
    ASSERT_FALSE(second_events.empty());
    if (first_installs) {
      EXPECT_FALSE(r2.error) << r2.error->message();
      EXPECT_EQ(r2.tag, "");
      EXPECT_EQ(second_events.back(), (Event{"done", 100, "Already on the newest release (v0.1.8)"}));
    } else {
      EXPECT_EQ(r2.tag, "v0.1.8");
      EXPECT_EQ(r2.error->message().rfind("installed v0.1.8 but could not restart", 0), std::string::npos)
          << r2.error->message();
    }
    EXPECT_EQ(Read(exe_), program_);
    EXPECT_FALSE(fs::exists(dir_ / ".tamarin.new"));
  }
}

// The process stopping (its context ends) while the new program is being
// checked ends the check's process group and removes the ".new" file at
// once, on the stopping thread.
TEST_F(Check, StopDuringTheNewProgramsCheckLeavesNothing) {
  const fs::path marker = dir_ / "pids";
  const std::string hang = "#!/bin/sh\n[ \"$1\" = -version ] || exit 1\nsleep 600 &\necho \"$$ $!\" > '" +
                           marker.string() + "'\nwait\n";
  Publish(TarGz({{"tamarin_v0.1.8_linux_amd64/tamarin", hang}}));
  Config cfg = MakeConfig();
  cfg.Verify = verifyRuns("tamarin", 30s);
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  auto running = asio::co_spawn(rt_.executor(), CheckOnce(ctx, cfg), asio::use_future);
  ASSERT_TRUE(testing::Eventually([&] { return Read(marker).find(' ') != std::string::npos; }));
  ASSERT_TRUE(fs::exists(dir_ / ".tamarin.new"));
  pid_t group = 0, grandchild = 0;
  std::istringstream(Read(marker)) >> group >> grandchild;
  stop();
  EXPECT_FALSE(fs::exists(dir_ / ".tamarin.new"));
  // Gone, or a zombie waiting for its parent.
  auto ended = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return line.empty() || (close != std::string::npos && line.substr(close + 2, 1) == "Z");
  };
  EXPECT_TRUE(testing::Eventually([&] { return ended(group) && ended(grandchild); }, 2s));
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  const CheckResult r = running.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "the new binary failed its check, keeping the old one: signal: Killed");
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_TRUE(restarted_.empty());
}

// The restart waits for what holds it (the reports of the last steps), and
// restarts once they end, or after its bound whatever became of them.
TEST_F(Check, RestartWaitsForItsHolds) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the report is answered" : "the report never is");
    Write("tamarin", "old program");
    restarted_.clear();
    std::atomic<bool> released{false};
    std::shared_ptr<RestartHold> hold;
    Config cfg = MakeConfig();
    cfg.Progress = [&](const Event& e) {
      if (e.Stage == "restarting") hold = std::make_shared<RestartHold>();
    };
    std::thread answer;
    if (answered) {
      answer = std::thread([&] {
        ASSERT_TRUE(testing::Eventually([&] { return hold != nullptr; }));
        std::this_thread::sleep_for(300ms);  // the report's way to the server and back
        released = true;
        hold.reset();
      });
    }
    bool released_at_restart = false;
    cfg.Restart = [&](const std::string&) -> Result<void> {
      released_at_restart = released;
      return {};
    };
    const auto r = RunCheck(cfg);
    if (answer.joinable()) answer.join();
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(released_at_restart, answered);
    hold.reset();
  }
}

// A release served over https never follows a redirect down to http (the
// checksum list and the archive could then come from anyone); redirects to
// another host over https are followed.
TEST_F(Check, NoRedirectFromHttpsToHttp) {
  ReleaseServer secure(testing::FakeHttpServer::Tls::On);
  secure.files = rel_.files;
  const std::string plain = rel_.URL();
  secure.Server().Get("/down/(.*)", [plain](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(plain + "/dl/" + req.matches[1].str(), 302);
  });
  const std::string localhost = secure.URL().replace(secure.URL().find("127.0.0.1"), 9, "localhost");
  secure.Server().Get("/elsewhere/(.*)", [localhost](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(localhost + "/dl/" + req.matches[1].str(), 302);
  });
  auto latest = [&secure](const std::string& prefix) {
    nlohmann::json j = {{"tag_name", "v0.1.8"}, {"assets", nlohmann::json::array()}};
    for (const std::string a : {kAsset, "SHA256SUMS"}) {
      j["assets"].push_back({{"name", a}, {"browser_download_url", secure.URL() + prefix + a}});
    }
    return j.dump();
  };
  Config cfg = MakeConfig();
  cfg.Server = secure.URL();
  HttpClientOptions options;
  options.ca_file = secure.CaFile();
  cfg.HTTP = std::make_shared<HttpClient>(options);

  secure.latest = latest("/down/");
  auto r = RunCheck(cfg);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "Get \"" + secure.URL() + "/down/SHA256SUMS\": redirect from https to http refused");
  EXPECT_EQ(Read(exe_), "old program");
  for (const auto& p : rel_.Paths()) EXPECT_EQ(p.find("/dl/"), std::string::npos) << "reached over http: " << p;

  secure.latest = latest("/elsewhere/");
  r = RunCheck(cfg);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(Read(exe_), program_);
}

}  // namespace
}  // namespace copse::selfupdate
