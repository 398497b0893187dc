// The message text of DATA: the SMTP dot-encoded block (RFC 5321 4.5.2)
// decoded as it arrives, and the bounded store that holds it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mailegress {

// The decoded message, kept in pieces so a large message never needs one
// contiguous block (nor the copies that growing one makes). The first piece
// comes from the heap and grows to kFirst, which is all most mail needs;
// the pieces after it are kPiece bytes, each its own anonymous mapping, so a
// piece handed on and dropped goes back to the system at once (the heap
// would keep it) and the message is not held twice while it is written to
// the edge. Bytes past limit + 1 are dropped: one more than the limit is
// enough to tell that the message was too large.
class MessageBody {
 public:
  static constexpr std::size_t kFirst = 64 << 10;
  static constexpr std::size_t kPiece = 1 << 20;

  explicit MessageBody(int64_t limit) : limit_(limit) {}
  ~MessageBody();
  MessageBody(const MessageBody&) = delete;
  MessageBody& operator=(const MessageBody&) = delete;

  void Append(std::string_view bytes);
  // Bytes kept (at most limit + 1), dropped pieces included.
  int64_t size() const { return size_; }
  bool over() const { return size_ > limit_; }
  // The first piece not yet dropped (empty when none is left), and dropping it.
  std::string_view Front() const;
  void DropFront();
  std::string Joined() const;

 private:
  struct Piece {
    char* data;
    std::size_t size, capacity;
    bool mapped;
  };
  static void Release(Piece& p);
  int64_t limit_;
  int64_t size_ = 0;
  std::size_t front_ = 0;  // pieces_[0, front_) are dropped
  std::vector<Piece> pieces_;
};

// Takes the client's bytes after the 354 reply. It ends at a line holding a
// single dot (ended by CR LF or a bare LF), which is not part of the
// message; a dot that begins any other line is removed; CR LF becomes LF,
// while a CR not followed by LF stays.
class DotDecoder {
 public:
  // Decodes from in into body until the final dot line; returns the bytes
  // taken (fewer than in.size() only when the message ended inside in).
  std::size_t Feed(std::span<const uint8_t> in, MessageBody& body);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State {
    LineStart,  // at the beginning of a line
    Dot,        // the line began with a dot
    DotCR,      // the line began with a dot and a CR
    Middle,     // inside a line
    CR,         // inside a line, after a CR
    Done,
  };
  State state_ = State::LineStart;
};

}  // namespace mailegress
