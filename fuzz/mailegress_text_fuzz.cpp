// The SMTP session's parsers of client input: command arguments, SIZE=,
// AUTH's base64 and PLAIN form, and the dot-encoded message text fed in
// pieces of every size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailegress/message.hpp"
#include "mailegress/smtp_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mailegress::angle(text, "FROM:");
  (void)mailegress::angle(text, "TO:");
  (void)mailegress::SizeOver(text, 52428800);
  const std::string decoded = mailegress::DecodeBase64(text);
  if (decoded.size() > size) std::abort();
  (void)mailegress::PlainCredentials(decoded);

  // The same bytes decoded whole and in pieces must give the same message,
  // after a DATA line ended either way; and the message may end only at
  // CR LF "." CR LF, or at LF "." LF where no CR LF came before.
  const bool crlf = size > 1 && (data[1] & 1);
  mailegress::MessageBody whole(1 << 16), pieces(1 << 16);
  mailegress::DotDecoder a(crlf), b(crlf);
  const size_t used = a.Feed({data, size}, whole);
  size_t step = size > 0 ? data[0] % 7 + 1 : 1, off = 0;
  while (off < size && !b.Done()) {
    const size_t n = std::min(step, size - off);
    off += b.Feed({data + off, n}, pieces);
  }
  if (a.Done() != b.Done() || whole.Joined() != pieces.Joined()) std::abort();
  if (a.Done() && used != off) std::abort();
  if (whole.Size() > (1 << 16) + 1) std::abort();
  if (a.Done()) {
    const std::string taken = (crlf ? "\r\n" : "\n") + std::string(text.substr(0, used));
    const bool crlf_end = taken.ends_with("\r\n.\r\n");
    const bool bare_end = taken.ends_with("\n.\n") && taken.find("\r\n") == std::string::npos;
    if (!crlf_end && !bare_end) std::abort();
  }
  // A budget with no room: nothing is kept, everything counted.
  mailegress::MessageBudget none(0);
  mailegress::MessageBody starved(1 << 16, &none);
  mailegress::DotDecoder c(crlf);
  if (c.Feed({data, size}, starved) != used || starved.Size() != whole.Size() || !starved.Joined().empty()) std::abort();
  if (none.Held() != 0) std::abort();
  return 0;
}
