// The built-in SSH server as start-up runs it, where the platform has one:
// the platform's file (ssh_linux.cpp) starts the sshd module's server.
#pragma once

#include <future>
#include <string>

#include <asio/any_io_executor.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"

namespace tamarin_main {

struct SshSettings {
  std::string listen;           // host:port
  std::string authorized_keys;  // who may sign in
  std::string host_key;         // read, or made when missing
};

// Starts the server on ex until ctx ends; a failure of the running server
// ends the server, not the agent. The future is ready once the server has
// stopped, that is when every session's program has ended. Fails, with what
// follows "-ssh: " in start-up's message, when the server cannot start.
copse::Result<std::future<void>> StartSsh(const asio::any_io_executor& ex, copse::Context ctx, SshSettings s);

}  // namespace tamarin_main
