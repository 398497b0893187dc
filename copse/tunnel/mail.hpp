// The records of the mail exchange with an edge: one request line from the
// agent, one reply line from the edge.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "copse/base/json.hpp"

namespace copse::tunnel {

struct MailMsg {
  std::string Op;  // "rcpt", "data", "body" or "rset"
  std::string Egress;
  std::string From;
  std::string To;
  int64_t Len = 0;  // for "body": the bytes that follow the line

  static constexpr auto JsonFields() {
    return std::tuple{json::F("op", &MailMsg::Op), json::F("egress", &MailMsg::Egress, json::OmitEmpty),
                      json::F("from", &MailMsg::From, json::OmitEmpty),
                      json::F("to", &MailMsg::To, json::OmitEmpty), json::F("len", &MailMsg::Len, json::OmitEmpty)};
  }
};

struct MailReply {
  int64_t Code = 0;
  std::string Text;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("code", &MailReply::Code), json::F("text", &MailReply::Text)};
  }
};

}  // namespace copse::tunnel
