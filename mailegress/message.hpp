// The message text of DATA: the SMTP dot-encoded block (RFC 5321 4.5.2)
// decoded as it arrives, and the bounded store that holds it.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mailegress/budget.hpp"

namespace mailegress {

// The decoded message, kept in pieces so a large message never needs one
// contiguous block (nor the copies that growing one makes). The first piece
// comes from the heap and grows to kFirst, which is all most mail needs;
// the pieces after it are kPiece bytes, each its own anonymous mapping, so a
// piece handed on and dropped goes back to the system at once (the heap
// would keep it) and the message is not held twice while it is written to
// the edge. Bytes past limit + 1 are dropped: one more than the limit is
// enough to tell that the message was too large.
//
// With a budget, the room each piece takes is drawn from it as the piece is
// made or grown, and given back as it is dropped. When the budget has no room
// left the body lets go of everything it holds and keeps nothing more
// (starved), while it still counts the bytes, so the message can be read to
// its end and refused.
class MessageBody {
 public:
  static constexpr std::size_t kFirst = 64 << 10;
  static constexpr std::size_t kPiece = 1 << 20;

  explicit MessageBody(int64_t limit, MessageBudget* budget = nullptr) : limit_(limit), budget_(budget) {}
  ~MessageBody();
  MessageBody(const MessageBody&) = delete;
  MessageBody& operator=(const MessageBody&) = delete;

  void Append(std::string_view bytes);
  // Bytes taken (at most limit + 1), dropped pieces included, and those a
  // starved body did not keep.
  int64_t Size() const { return size_; }
  bool Over() const { return size_ > limit_; }
  bool Starved() const { return starved_; }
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
  void Release(Piece& p);
  // Gives back n bytes drawn for an allocation that failed, for the throw.
  std::bad_alloc GiveBack(std::size_t n);
  // Draws n bytes of room from the budget; starves the body when it has none.
  bool Reserve(std::size_t n);
  int64_t limit_;
  MessageBudget* budget_;
  int64_t size_ = 0;
  bool starved_ = false;
  std::size_t front_ = 0;  // pieces_[0, front_) are dropped
  std::vector<Piece> pieces_;
};

// Takes the client's bytes after the 354 reply. It ends at CR LF "." CR LF,
// or at LF "." LF in a message whose line ends have all been bare LFs so
// far, the DATA command's own line end counted: a line holding a single dot
// between two line ends of different kinds, or ended by a bare LF after any
// CR LF, is message text, or a server that ends the message elsewhere would
// read what follows as commands of its own (SMTP smuggling). The final dot
// line is not part of the message; a dot that begins any other line is
// removed; CR LF becomes LF, while a CR not followed by LF stays.
class DotDecoder {
 public:
  // data_line_crlf: whether the DATA command line ended with CR LF.
  explicit DotDecoder(bool data_line_crlf) : prev_crlf_(data_line_crlf), all_bare_(!data_line_crlf) {}
  // Decodes from in into body until the final dot line; returns the bytes
  // taken (fewer than in.size() only when the message ended inside in).
  std::size_t Feed(std::span<const uint8_t> in, MessageBody& body);
  bool Done() const { return state_ == State::Done; }

 private:
  enum class State {
    LineStart,  // at the beginning of a line
    Dot,        // the line began with a dot
    DotCR,      // the line began with a dot and a CR
    Middle,     // inside a line
    CR,         // inside a line, after a CR
    Done,
  };
  // A line ended: its line end goes into the message.
  void LineEnd(bool crlf, MessageBody& body);
  State state_ = State::LineStart;
  bool prev_crlf_;  // the line before this one ended with CR LF
  bool all_bare_;   // every line end so far was a bare LF
};

}  // namespace mailegress
