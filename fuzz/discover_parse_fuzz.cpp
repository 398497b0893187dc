// What discovery reads from outside: the kernel's listener tables, and what
// a probed service answers (a first line, an HTTP status line and head),
// gathered line by line from input that arrives in chunks, as the sweep's
// readers do. Nothing may crash or read out of bounds, and every bound must
// hold.
//
// Input: byte 0 is the chunk size (1..256); the rest is the text, read whole
// by each parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "discover/listening_linux.hpp"
#include "discover/text.hpp"

namespace {

constexpr size_t kKeep = 2048;  // the HTTP reader's buffer
constexpr int kMaxHeaderLines = 40;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The next line of in, fed in chunks; moves in past what the line took.
discover::LineCut NextLine(std::span<const uint8_t>& in, size_t chunk) {
  discover::LineCut cut(kKeep);
  while (!in.empty() && !cut.Complete()) {
    const auto piece = in.first(std::min(chunk, in.size()));
    const size_t took = cut.Feed(piece);
    Check(took >= 1 && took <= piece.size());
    in = in.subspan(took);
  }
  Check(cut.Text().size() <= kKeep);
  return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = data[0] % 256 + 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  for (bool v6 : {false, true}) {
    for (const auto& l : discover::ParseProcNetTcp(text, v6)) {
      Check(l.first.is_v4() || !l.first.to_v6().is_v4_mapped());
    }
  }

  std::span<const uint8_t> in(data + 1, size - 1);
  const std::string status = discover::trim(NextLine(in, chunk).Text());
  Check(status.size() <= discover::kMaxText);
  (void)discover::bannerService(status);
  if (discover::IsHttpStatus(status)) {
    for (int i = 0; i < kMaxHeaderLines; i++) {
      const auto line = NextLine(in, chunk);
      if (auto v = discover::HeaderLineValue(line.Text(), "Server")) {
        Check(v->size() <= discover::kMaxText);
        break;
      }
      if (!line.Complete() || discover::IsEndOfHead(line.Text())) break;
    }
  }
  return 0;
}
