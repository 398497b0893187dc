// The control records as read from the control server (and the tunnel
// header and mail reply that edges send): any text either fails to decode
// or gives a record that encodes and decodes back to the same text. Deep
// nesting must fail cleanly, never exhaust the stack.
#include <cstdint>
#include <string>
#include <string_view>

#include "copse/base/json.hpp"
#include "copse/model/model.hpp"
#include "copse/tunnel/header.hpp"
#include "copse/tunnel/mail.hpp"

namespace {

template <class R>
void RoundTrip(std::string_view text, copse::json::End end) {
  auto r = copse::json::Decode<R>(text, end);
  if (!r) return;
  const std::string once = copse::json::Encode(*r);
  auto again = copse::json::Decode<R>(once, copse::json::End::OnlyWhitespace);
  if (!again || copse::json::Encode(*again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<copse::model::SiteConfig>(text, copse::json::End::FirstValue);
  RoundTrip<copse::tunnel::Header>(text, copse::json::End::OnlyWhitespace);
  RoundTrip<copse::tunnel::MailReply>(text, copse::json::End::FirstValue);
  return 0;
}
