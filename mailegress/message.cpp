#include "mailegress/message.hpp"

#include <algorithm>

namespace mailegress {

void MessageBody::Append(std::string_view bytes) {
  const int64_t room = limit_ + 1 - size_;
  if (room <= 0) return;
  if (static_cast<int64_t>(bytes.size()) > room) bytes = bytes.substr(0, static_cast<size_t>(room));
  size_ += static_cast<int64_t>(bytes.size());
  while (!bytes.empty()) {
    if (pieces_.empty() || pieces_.back().size() == kPiece) {
      pieces_.emplace_back();
      // The first piece grows with the message, so a small one stays small;
      // later pieces are taken whole.
      if (pieces_.size() > 1) pieces_.back().reserve(kPiece);
    }
    std::string& p = pieces_.back();
    const size_t n = std::min(bytes.size(), kPiece - p.size());
    if (pieces_.size() == 1 && p.capacity() < p.size() + n) {
      p.reserve(std::min(kPiece, std::max(2 * p.capacity(), p.size() + n)));
    }
    p.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

std::string MessageBody::Joined() const {
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  for (const auto& p : pieces_) out += p;
  return out;
}

std::size_t DotDecoder::Feed(std::span<const uint8_t> in, MessageBody& body) {
  const char* p = reinterpret_cast<const char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n && state_ != State::Done) {
    const char c = p[i];
    switch (state_) {
      case State::LineStart:
        if (c == '.') {
          state_ = State::Dot;
          i++;
          continue;
        }
        state_ = State::Middle;
        continue;  // the same byte, inside the line
      case State::Dot:
        if (c == '\n') {
          state_ = State::Done;
          i++;
        } else if (c == '\r') {
          state_ = State::DotCR;
          i++;
        } else {
          state_ = State::Middle;  // the leading dot is dropped
        }
        continue;
      case State::DotCR:
        if (c == '\n') {
          state_ = State::Done;
          i++;
          continue;
        }
        body.Append("\r");
        state_ = State::Middle;
        continue;
      case State::CR:
        if (c == '\n') {
          body.Append("\n");
          state_ = State::LineStart;
          i++;
          continue;
        }
        body.Append("\r");
        state_ = State::Middle;
        continue;
      case State::Middle: {
        if (c == '\r') {
          state_ = State::CR;
          i++;
          continue;
        }
        if (c == '\n') {
          body.Append("\n");
          state_ = State::LineStart;
          i++;
          continue;
        }
        size_t j = i + 1;
        while (j < n && p[j] != '\r' && p[j] != '\n') j++;
        body.Append(std::string_view(p + i, j - i));
        i = j;
        continue;
      }
      case State::Done:
        break;
    }
  }
  return i;
}

}  // namespace mailegress
