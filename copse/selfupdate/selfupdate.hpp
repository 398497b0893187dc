// Self-update: asks a Gitea-compatible release server for the latest release,
// downloads the archive for this platform and the SHA256SUMS list, checks the
// archive's checksum, unpacks the program, checks that it starts and reports
// the release's version, swaps it in next to the running file and restarts
// into it.
//
// Design:
// - Config is passed by value; each entry point works on its own defaulted
//   copy. The HTTP client is shared (shared_ptr) by the copies, so a copy is
//   cheap and the caller's record never changes.
// - Run is one task (started by start-up with the run context): refusals,
//   then jittered pauses and one CheckOnce per pause.
// - CheckOnce runs in the caller's task. Network steps await the HTTP
//   client; hashing, unpacking, file writes and the verify child run on the
//   blocking pool. Progress and Logf are called in step order; download ticks
//   come from the HTTP client's transfer thread while the caller waits, so a
//   listener must be safe from any thread and quick.
// - One install at a time in the process: a check that finds another under
//   way after its release check waits for it and compares again with what
//   it installed. A stop of the process during an install ends the new
//   program's check and removes the ".new" file at once (install.hpp).
// - Nothing is written to disk before the archive's checksum has matched, and
//   the new program only runs (Verify) after that.
// - Restart replaces the process image in place (same PID) with the installed
//   program, the same arguments and environment, and only descriptors 0-2:
//   no HTTP exchange starts once it has begun (StopNewHttpExchanges).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/http.hpp"
#include "copse/base/json.hpp"
#include "copse/base/log.hpp"
#include "copse/base/result.hpp"

namespace copse::selfupdate {

inline constexpr std::size_t kMaxReleaseAnswer = 1 << 20;          // latest-release answer
inline constexpr std::size_t kMaxChecksumList = 1 << 20;           // SHA256SUMS
inline constexpr std::size_t kMaxArchive = 300u << 20;             // release archive
inline constexpr std::size_t kMaxProgram = 300u << 20;             // program read out of the archive
inline constexpr std::size_t kReadChunk = 64 << 10;                // one read of a download
inline constexpr int64_t kMaxUnpacked = int64_t{1} << 30;          // read or skipped in an archive
inline constexpr Duration kDefaultInterval = std::chrono::hours(6);
inline constexpr Duration kHttpLimit = std::chrono::minutes(5);    // per request, body included
inline constexpr Duration kVerifyLimit = std::chrono::seconds(15);
inline constexpr Duration kRestartHoldLimit = std::chrono::seconds(2);  // for the last steps' reports
inline constexpr int kFirstWaitMinSeconds = 30;
inline constexpr int kFirstWaitSpreadSeconds = 240;                // first wait 30..269 s
inline constexpr std::string_view kUserAgent = "marmots-selfupdate";

// One progress step of a check.
struct Event {
  std::string Stage;  // checking, done, downloading, verifying, installing, restarting, failed
  int Pct = -1;       // 0..100, or -1 when the event carries no number
  std::string Line;   // empty for a pure progress tick
  friend bool operator==(const Event&, const Event&) = default;
};

using VerifyFunc = std::function<Result<void>(const std::string& path, const std::string& tag)>;
using RestartFunc = std::function<Result<void>(const std::string& path)>;

struct Config {
  std::string Server;   // release server base URL; trailing "/" removed by defaults
  std::string Repo;     // "owner/name"
  std::string App;      // asset prefix, file name in the archive, first word of "-version"
  std::string Current;  // version of the running program
  Duration Interval{};  // between background checks; 6 h when zero or negative
  LogFunc Logf;
  std::function<void(const Event&)> Progress;  // none: no events
  std::shared_ptr<HttpClient> HTTP;            // 5-minute limit per request when none
  std::string OS;       // "linux", "darwin", "windows"
  std::string Arch;     // "amd64", "arm64", "arm", "386"
  std::string ExePath;  // program file to replace; empty: the running executable
  VerifyFunc Verify;    // verifyRuns(App) when none
  RestartFunc Restart;  // selfupdate::Restart when none

  void Defaults();
  void say(std::string_view stage, int pct, std::string_view line) const;
};

// The background loop: returns when ctx ends, or at once after a refusal.
asio::awaitable<void> Run(Context ctx, Config cfg);

// One check-and-install; the tag is empty when nothing was installed. A tag
// with an error means installed but not restarted.
struct CheckResult {
  std::string tag;
  std::optional<Error> error;
};
asio::awaitable<CheckResult> CheckOnce(Context ctx, Config cfg);

// Work that should end before the process restarts into its new program,
// such as the reports of the last steps: after its "restarting" event a
// check waits until no hold is held, at most kRestartHoldLimit, then
// restarts whatever became of them. Safe from any thread.
class RestartHold {
 public:
  RestartHold();
  RestartHold(RestartHold&& o) noexcept;
  RestartHold& operator=(RestartHold&&) = delete;
  ~RestartHold();

 private:
  bool held_ = false;
};

// Re-executes path in place of this process (same PID), with this process's
// arguments and environment and only descriptors 0-2. Returns only on failure.
Result<void> Restart(const std::string& path);

// --- internal steps, exposed for tests and fuzzing ---

struct Asset {
  std::string Name;
  std::string URL;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &Asset::Name), json::F("browser_download_url", &Asset::URL)};
  }
};
struct release {
  std::string Tag;
  bool Prerelease = false;
  bool Draft = false;
  std::vector<Asset> Assets;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("tag_name", &release::Tag), json::F("prerelease", &release::Prerelease),
                      json::F("draft", &release::Draft), json::F("assets", &release::Assets)};
  }
};

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};
// vMAJOR.MINOR.PATCH, decimal, leading zeros allowed, no suffixes.
std::optional<Version> parseVersion(std::string_view s);

// The release JSON answer.
Result<release> DecodeRelease(std::string_view body);
// The lower-case checksum that the list gives for asset (the last matching
// two-field line), or nullopt.
std::optional<std::string> ExpectedChecksum(std::string_view list, std::string_view asset);
// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);

using ChunkFunc = std::function<void(int64_t received, int64_t total)>;
// GET with the User-Agent, at most limit bytes of body, 64 KiB reads; cb per
// read of at least one byte.
asio::awaitable<Result<std::string>> get(Context ctx, HttpClient& client, std::string url, std::size_t limit,
                                         ChunkFunc cb);
asio::awaitable<Result<release>> latestRelease(Context ctx, const Config& cfg);
asio::awaitable<CheckResult> checkOnce(Context ctx, const Config& cfg);

// The program lying one folder deep in a gzip-compressed tar.
Result<std::string> extract(std::string_view archive, const std::string& app);

// Runs `path -version` (15 s of its own by default, standard output captured) and
// expects "app tag".
VerifyFunc verifyRuns(std::string app, Duration limit = kVerifyLimit);

// The platform's names as release archives spell them: the system's from
// the platform's file (restart_linux.cpp), the processor's from the compiler.
std::string HostOS();
std::string HostArch();
// The running program's file, symbolic links resolved.
Result<std::string> RunningExecutable();

}  // namespace copse::selfupdate
