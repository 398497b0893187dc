// Tunnelled streams checked byte for byte and by how they ended: each side
// writes a pattern keyed by the stream (its first 8 bytes name it), a target
// on the site plays its part of a half-close order, and RunCase runs rounds
// of streams through a Dialer and reports every stream that lost, changed
// or cut a byte, or did not end in order.
#pragma once

#include <map>
#include <set>

#include "tests/edge_harness.hpp"

namespace edge_e2e {

// ---- the bytes each side sends -------------------------------------------

inline uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Byte `off` of the stream keyed by `key`: every 8-byte word differs, so a
// piece dropped, doubled or moved shows where it happened.
inline void Fill(uint64_t key, uint64_t off, char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, ++off) p[i] = char(Mix(key ^ (off >> 3)) >> (8 * (off & 7)));
}

// What a direction delivered and how it ended.
struct Received {
  enum End { Eof, Reset, Error, Timeout };
  uint64_t bytes = 0;
  uint64_t first_bad = UINT64_MAX;  // offset of the first wrong byte
  End end = Error;
  int err = 0;
};

inline std::string Describe(const Received& r) {
  static constexpr const char* kEnds[] = {"EOF", "reset", "error", "timeout"};
  std::string s = std::to_string(r.bytes) + " bytes then " + kEnds[r.end];
  if (r.err) s += std::string(" (") + strerror(r.err) + ")";
  if (r.first_bad != UINT64_MAX) s += ", first wrong byte at " + std::to_string(r.first_bad);
  return s;
}

// Reads to the end, checking each byte against the key's pattern; the
// stream is at offset `from` (counted in the bytes) already.
// A slow reader takes 16 KiB at a time, a millisecond apart, and stops for
// 100 ms every 64 reads: its receive buffer and then the tunnel's window
// fill and empty again.
inline Received ReadChecked(int fd, uint64_t key, uint64_t from = 0, bool slow = false,
                            std::chrono::seconds limit = 300s) {
  Received r;
  r.bytes = from;
  const auto end = Clock::now() + limit;
  std::vector<char> buf(slow ? 16 * 1024 : 64 * 1024), want(buf.size());
  for (uint64_t reads = 0;; ++reads) {
    if (slow) std::this_thread::sleep_for(reads % 64 == 63 ? 100ms : 1ms);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      r.end = Received::Timeout;
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(std::min<long>(left, 1000))) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      r.end = Received::Eof;
      return r;
    }
    if (n < 0) {
      r.err = errno;
      r.end = errno == ECONNRESET ? Received::Reset : Received::Error;
      return r;
    }
    if (r.first_bad == UINT64_MAX) {
      Fill(key, r.bytes, want.data(), std::size_t(n));
      if (std::memcmp(buf.data(), want.data(), std::size_t(n)) != 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != want[i]) {
            r.first_bad = r.bytes + i;
            break;
          }
        }
      }
    }
    r.bytes += uint64_t(n);
  }
}

inline bool WritePattern(int fd, uint64_t key, uint64_t from, uint64_t n) {
  std::vector<char> buf(64 * 1024);
  for (uint64_t off = 0; off < n;) {
    std::size_t k = std::size_t(std::min<uint64_t>(buf.size(), n - off));
    Fill(key, from + off, buf.data(), k);
    if (!SendAll(fd, std::string_view(buf.data(), k))) return false;
    off += k;
  }
  return true;
}

inline uint64_t UpKey(uint64_t id) { return id * 2 + 1; }
inline uint64_t DownKey(uint64_t id) { return id * 2 + 2; }

// ---- the scenario --------------------------------------------------------

enum class HalfClose {
  TargetFirst,  // the target shuts its sending side at once, then reads all the edge sends
  EdgeFirst,    // the edge sends and shuts; then the target answers and shuts
  Both,         // both send at once and shut when done
};

inline const char* Name(HalfClose h) {
  switch (h) {
    case HalfClose::TargetFirst: return "target first";
    case HalfClose::EdgeFirst: return "edge first";
    case HalfClose::Both: return "both at once";
  }
  return "?";
}

struct Case {
  HalfClose order;
  uint64_t up;      // bytes the edge sends
  uint64_t down;    // bytes the target sends (none when the target shuts first)
  int parallel;     // streams at once
  int rounds;
  bool slow_target = false;  // the target reads slowly (ReadChecked)
};

// The target on the site: the first 8 bytes of each stream name it; then
// it plays its part of the case and files what it received.
class Target {
 public:
  explicit Target(const Case& c) : case_(c) {
    fd_ = BindSocket("127.0.0.1", SOCK_STREAM);
    listen(fd_, 4096);
    port = BoundPort(fd_);
    th_ = std::thread([this] {
      for (;;) {
        int s = accept(fd_, nullptr, nullptr);
        if (s < 0) return;
        ++live_;
        std::thread([this, s] { Serve(s); }).detach();
      }
    });
  }
  ~Target() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
    // Streams still open (a failed case) are cut, so their threads end before this does.
    {
      std::lock_guard lk(mu_);
      for (int s : open_) shutdown(s, SHUT_RDWR);
    }
    while (live_.load() != 0) std::this_thread::sleep_for(10ms);
  }

  std::optional<Received> Result(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = got_.find(id);
    if (it == got_.end()) return std::nullopt;
    return it->second;
  }
  // How many of the streams [first, first + n) it has filed.
  std::size_t Results(uint64_t first, int n) {
    std::lock_guard lk(mu_);
    return std::size_t(std::distance(got_.lower_bound(first), got_.lower_bound(first + n)));
  }
  int port = 0;

 private:
  void Serve(int s) {
    {
      std::lock_guard lk(mu_);
      open_.insert(s);
    }
    if (case_.order == HalfClose::TargetFirst) shutdown(s, SHUT_WR);
    uint64_t id = 0;
    std::string head;
    Received r;
    if (ReadExactly(s, head, 8, 120s)) {
      std::memcpy(&id, head.data(), 8);
      std::thread writer;
      if (case_.order == HalfClose::Both) {
        writer = std::thread([&] {
          WritePattern(s, DownKey(id), 0, case_.down);
          shutdown(s, SHUT_WR);
        });
      }
      r = ReadChecked(s, UpKey(id), 8, case_.slow_target);
      if (writer.joinable()) writer.join();
      if (case_.order == HalfClose::EdgeFirst && r.end == Received::Eof) {
        WritePattern(s, DownKey(id), 0, case_.down);
        shutdown(s, SHUT_WR);
        // Until the edge has read it all and closed.
        char b[256];
        while (recv(s, b, sizeof b, 0) > 0) {
        }
      }
      std::lock_guard lk(mu_);
      got_[id] = r;
    }
    {
      std::lock_guard lk(mu_);
      open_.erase(s);
    }
    close(s);
    --live_;
  }

  Case case_;
  int fd_;
  std::thread th_;
  std::mutex mu_;
  std::map<uint64_t, Received> got_;
  std::set<int> open_;
  std::atomic<int> live_{0};  // connections whose thread has not ended
};

// Opens a stream to the agent's port 9111 that leads to the target's port
// (the header sent); -1 when it cannot.
using Dialer = std::function<int(int target_port)>;

inline std::string Header(int port) {
  return R"({"proto":"tcp","host":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

// The edge's side of one stream: sends its id and pattern, reads what the
// target sends. Returns what it received.
inline Received EdgeSide(const Dialer& dial, int port, uint64_t id, const Case& c) {
  int fd = dial(port);
  if (fd < 0) return Received{0, UINT64_MAX, Received::Error, errno};
  char head[8];
  std::memcpy(head, &id, 8);
  int write_err = 0;
  std::thread writer([&] {
    if (SendAll(fd, std::string_view(head, 8)) && WritePattern(fd, UpKey(id), 8, c.up - 8)) {
      shutdown(fd, SHUT_WR);
    } else {
      write_err = errno ? errno : EPIPE;
    }
  });
  Received r = ReadChecked(fd, DownKey(id));
  writer.join();
  // A reset the writer took first leaves the reader an end of stream.
  if (write_err && r.end == Received::Eof) {
    r.end = write_err == ECONNRESET ? Received::Reset : Received::Error;
    r.err = write_err;
  }
  close(fd);
  return r;
}

// Runs the case's rounds; each failure is reported with the stream's id
// and what each side saw. Returns how many streams ran.
inline int RunCase(const Dialer& dial, const Case& c) {
  Target target(c);
  const int rounds = c.rounds * std::max(1, std::atoi(getenv("STREAM_INTEGRITY_ROUNDS") ?: "1"));
  const uint64_t want_down = c.order == HalfClose::TargetFirst ? 0 : c.down;
  int failed = 0, ran = 0;
  for (int round = 0; round < rounds && failed < 5; ++round) {
    std::vector<Received> edge(c.parallel);
    std::vector<std::thread> ths;
    for (int i = 0; i < c.parallel; ++i) {
      const uint64_t id = uint64_t(round) * c.parallel + i;
      ths.emplace_back([&, i, id] { edge[i] = EdgeSide(dial, target.port, id, c); });
    }
    for (auto& t : ths) t.join();
    // The target files a stream once it has read it to its end.
    const uint64_t first = uint64_t(round) * c.parallel;
    Eventually([&] { return target.Results(first, c.parallel) == std::size_t(c.parallel); }, 60s);
    for (int i = 0; i < c.parallel; ++i) {
      const uint64_t id = first + i;
      ++ran;
      std::optional<Received> site = target.Result(id);
      const bool edge_ok = edge[i].end == Received::Eof && edge[i].bytes == want_down &&
                           edge[i].first_bad == UINT64_MAX;
      const bool site_ok = site && site->end == Received::Eof && site->bytes == c.up && site->first_bad == UINT64_MAX;
      if (!edge_ok || !site_ok) {
        ++failed;
        ADD_FAILURE() << Name(c.order) << ", stream " << id << " (round " << round << "): the edge got "
                      << Describe(edge[i]) << " of " << want_down << "; the target got "
                      << (site ? Describe(*site) : "nothing") << " of " << c.up;
      }
    }
  }
  return ran;
}

// Runs the case and says what ran.
inline void Check(const Dialer& dial, const Case& c) {
  const int ran = RunCase(dial, c);
  std::cerr << Name(c.order) << ": " << ran << " streams of " << c.up << " bytes up, " << c.down << " down, "
            << c.parallel << " at once\n";
}

}  // namespace edge_e2e
