// The SMTP session's parsers of client input: command arguments, SIZE=,
// AUTH's base64 and PLAIN form, and the dot-encoded message text fed in
// pieces of every size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mailegress/message.hpp"
#include "mailegress/smtp_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mailegress::angle(text, "FROM:");
  (void)mailegress::angle(text, "TO:");
  (void)mailegress::sizeOver(text, 52428800);
  const std::string decoded = mailegress::decodeBase64(text);
  if (decoded.size() > size) std::abort();
  (void)mailegress::plainCredentials(decoded);

  // The same bytes decoded whole and in pieces must give the same message.
  mailegress::MessageBody whole(1 << 16), pieces(1 << 16);
  mailegress::DotDecoder a, b;
  const size_t used = a.Feed({data, size}, whole);
  size_t step = size > 0 ? data[0] % 7 + 1 : 1, off = 0;
  while (off < size && !b.done()) {
    const size_t n = std::min(step, size - off);
    off += b.Feed({data + off, n}, pieces);
  }
  if (a.done() != b.done() || whole.Joined() != pieces.Joined()) std::abort();
  if (a.done() && used != off) std::abort();
  if (whole.size() > (1 << 16) + 1) std::abort();
  return 0;
}
