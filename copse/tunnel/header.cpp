#include "copse/tunnel/header.hpp"

namespace copse::tunnel {

Result<Header> ParseHeader(std::string_view text) { return json::Decode<Header>(text, json::End::OnlyWhitespace); }

std::string EncodeHeader(const Header& h) { return json::Encode(h) + "\n"; }

}  // namespace copse::tunnel
