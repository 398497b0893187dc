// One "session" channel of a signed-in connection.
//
// Lives on its connection's thread (see connection.hpp): libssh calls the
// channel's request and data callbacks from inside ssh_event_dopoll, and the
// connection calls Pump after every poll, where all descriptor work happens
// (callbacks only note what arrived and never touch the event's descriptor
// list). The platform's part (what "shell", "exec", "pty-req", "env" and
// "window-change" do) is in session_linux.cpp or session_windows.cpp;
// "window-change" comes through the connection, which answers it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "sshd/child_env.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;

namespace sshd {

class Session {
 public:
  Session(ssh_session_struct* ssh, ssh_channel_struct* channel, ssh_event_struct* event, Account account);
  ~Session();  // ends the program if it still runs and frees the channel
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Moves data between the channel and the program, reaps it, sends its
  // exit status and closes the channel when it is over.
  void Pump();
  // True once the channel is closed and the program reaped.
  bool Over() const;
  // The connection is going away: end the program (SIGHUP, later SIGKILL).
  void Hangup();
  bool Owns(const ssh_channel_struct* channel) const;
  // "window-change": the terminal's new size, if there is a terminal.
  void WindowChange(int cols, int rows, int px, int py);
  // How long the connection may wait in its next poll for this session's
  // timers; nullopt for no limit.
  std::optional<std::chrono::milliseconds> PollTimeout() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sshd
