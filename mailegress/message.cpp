#include "mailegress/message.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mailegress {

MessageBody::~MessageBody() {
  for (size_t i = front_; i < pieces_.size(); i++) Release(pieces_[i]);
}

void MessageBody::Release(Piece& p) {
  if (budget_) budget_->Give(static_cast<int64_t>(p.capacity));
  if (p.mapped) {
    ::munmap(p.data, p.capacity);
  } else {
    std::free(p.data);
  }
  p = {nullptr, 0, 0, false};
}

bool MessageBody::Reserve(std::size_t n) {
  if (!budget_ || budget_->Take(static_cast<int64_t>(n))) return true;
  starved_ = true;
  for (size_t i = front_; i < pieces_.size(); i++) Release(pieces_[i]);
  front_ = pieces_.size();
  return false;
}

std::bad_alloc MessageBody::GiveBack(std::size_t n) {
  if (budget_) budget_->Give(static_cast<int64_t>(n));
  return {};
}

void MessageBody::Append(std::string_view bytes) {
  const int64_t room = limit_ + 1 - size_;
  if (room <= 0) return;
  if (static_cast<int64_t>(bytes.size()) > room) bytes = bytes.substr(0, static_cast<size_t>(room));
  size_ += static_cast<int64_t>(bytes.size());
  while (!bytes.empty() && !starved_) {
    if (pieces_.empty()) {
      if (!Reserve(4096)) return;
      auto* d = static_cast<char*>(std::malloc(4096));
      if (!d) throw GiveBack(4096);
      pieces_.push_back({d, 0, 4096, false});
    }
    if (Piece& last = pieces_.back(); last.size == last.capacity) {
      if (!last.mapped && last.capacity < kFirst) {
        const size_t cap = std::min(kFirst, 2 * last.capacity);
        if (!Reserve(cap - last.capacity)) return;
        auto* d = static_cast<char*>(std::realloc(last.data, cap));
        if (!d) throw GiveBack(cap - last.capacity);
        last.data = d;
        last.capacity = cap;
      } else {
        if (!Reserve(kPiece)) return;
        void* d = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (d == MAP_FAILED) throw GiveBack(kPiece);
        pieces_.push_back({static_cast<char*>(d), 0, kPiece, true});
      }
    }
    Piece& p = pieces_.back();
    const size_t n = std::min(bytes.size(), p.capacity - p.size);
    std::memcpy(p.data + p.size, bytes.data(), n);
    p.size += n;
    bytes.remove_prefix(n);
  }
}

std::string_view MessageBody::Front() const {
  if (front_ == pieces_.size()) return {};
  return {pieces_[front_].data, pieces_[front_].size};
}

void MessageBody::DropFront() {
  if (front_ == pieces_.size()) return;
  Release(pieces_[front_]);
  front_++;
}

std::string MessageBody::Joined() const {
  std::string out;
  for (size_t i = front_; i < pieces_.size(); i++) out.append(pieces_[i].data, pieces_[i].size);
  return out;
}

void DotDecoder::LineEnd(bool crlf, MessageBody& body) {
  body.Append("\n");
  prev_crlf_ = crlf;
  if (crlf) all_bare_ = false;
  state_ = State::LineStart;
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
          i++;
          // LF "." LF ends only a message of bare LFs alone.
          if (all_bare_) {
            state_ = State::Done;
          } else {
            LineEnd(false, body);
          }
        } else if (c == '\r') {
          state_ = State::DotCR;
          i++;
        } else {
          state_ = State::Middle;  // the leading dot is dropped
        }
        continue;
      case State::DotCR:
        if (c == '\n') {
          i++;
          // "." CR LF ends the message only after a CR LF.
          if (prev_crlf_) {
            state_ = State::Done;
          } else {
            LineEnd(true, body);
          }
          continue;
        }
        body.Append("\r");
        state_ = State::Middle;
        continue;
      case State::CR:
        if (c == '\n') {
          i++;
          LineEnd(true, body);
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
          i++;
          LineEnd(false, body);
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
