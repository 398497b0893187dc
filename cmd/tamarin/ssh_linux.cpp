// The SSH server on Linux: the sshd module's, its task spawned on the agent's
// event loop.
#include <memory>
#include <utility>

#include "cmd/tamarin/ssh.hpp"
#include "copse/base/log.hpp"
#include "copse/base/spawn.hpp"
#include "sshd/server.hpp"

namespace tamarin_main {

namespace {

// `done` is set when Run has returned.
asio::awaitable<void> RunSsh(std::shared_ptr<sshd::Server> server, copse::Context ctx,
                             std::shared_ptr<std::promise<void>> done) {
  auto r = co_await server->Run(ctx);
  if (!r) copse::Logf("ssh: stopped: {}", r.error().message());
  done->set_value();
}

}  // namespace

copse::Result<std::future<void>> StartSsh(const asio::any_io_executor& ex, copse::Context ctx, SshSettings s) {
  sshd::Config cfg;
  cfg.Listen = std::move(s.listen);
  cfg.AuthorizedKeys = std::move(s.authorized_keys);
  cfg.HostKey = std::move(s.host_key);
  cfg.Logf = copse::ProcessLog();
  auto server = sshd::Server::New(std::move(cfg));
  if (!server) return copse::Fail(server.error());
  copse::Logf("ssh: listening on {}, host key {}", (*server)->Settings().Listen, (*server)->Fingerprint());
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  copse::Spawn(ex, RunSsh(*server, std::move(ctx), done), "ssh");
  return stopped;
}

}  // namespace tamarin_main
