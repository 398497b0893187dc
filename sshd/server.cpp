#include "sshd/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "copse/base/blocking.hpp"
#include "copse/base/completion.hpp"
#include "copse/base/own_strand.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/addr.hpp"
#include "copse/net/os_stream.hpp"
#include "sshd/connection.hpp"
#include "sshd/keys.hpp"

namespace sshd {

using copse::Context;
using copse::Fail;
using copse::Result;

namespace {

// Accept failures that leave the listener usable: the peer gave up, or no
// descriptor or memory for the moment. Accept goes on after a short pause.
bool Transient(const std::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::string Remote(const asio::ip::tcp::socket& s) {
  std::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return copse::AddrPort{ep.address(), ep.port()}.String();
}

using Accepted = std::tuple<std::error_code, asio::ip::tcp::socket>;

// The next connection, or nothing once ctx has ended (run through
// OnOwnStrand: a race of Asio's awaitable operators).
asio::awaitable<std::optional<Accepted>> AcceptUnlessDone(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                                          Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (listener->async_accept(asio::experimental::as_tuple(asio::use_awaitable)) || ctx.Wait());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace

// The connection tasks of one Serve, so it can wait for them to end.
struct Server::Tasks : std::enable_shared_from_this<Tasks> {
  void Add() {
    std::lock_guard lock(mu);
    active++;
  }
  void Done() {
    std::shared_ptr<copse::Completion<bool>> w;
    {
      std::lock_guard lock(mu);
      if (--active == 0) w = std::move(waiter);
    }
    if (w) w->Complete(true);
  }
  asio::awaitable<void> WaitAll() {
    auto init = [self = shared_from_this()](auto handler) {
      auto c = copse::MakeCompletion<bool>(std::move(handler));
      bool now;
      {
        std::lock_guard lock(self->mu);
        now = self->active == 0;
        if (!now) self->waiter = c;
      }
      if (now) c->Complete(true);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(init), asio::use_awaitable);
  }

  std::mutex mu;
  int active = 0;
  std::shared_ptr<copse::Completion<bool>> waiter;
};

Result<std::shared_ptr<Server>> Server::New(Config cfg) {
  if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:2222";
  if (!cfg.Logf) cfg.Logf = [](std::string_view) {};
  if (cfg.AuthorizedKeys.empty()) return Fail("no authorized_keys file configured", copse::ErrorKind::Invalid);
  // Unsafe modes refuse every key at sign-in, but they can be mended while
  // the server runs: not fatal here.
  if (auto modes = CheckAuthorizedKeysModes(cfg.AuthorizedKeys); !modes) cfg.Logf("ssh: " + modes.error().message());
  bool any = false;
  auto scanned = ScanAuthorizedKeys(cfg.AuthorizedKeys, [&](const PublicKey& k) {
    any = Usable(k);
    return !any;
  });
  if (!scanned) return Fail(scanned.error());
  if (!any) {
    return Fail(fmt::format("{} has no public keys: add the keys that may sign in, one per line", cfg.AuthorizedKeys),
                copse::ErrorKind::Invalid);
  }
  auto host = loadOrCreateHostKey(cfg.HostKey);
  if (!host) return Fail(host.error());
  if (auto warning = HostKeyWarning(cfg.HostKey); !warning.empty()) cfg.Logf("ssh: " + warning);
  auto account = CurrentAccount();
  if (!account) return Fail(copse::Error::Wrap("sessions", account.error()));

  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });
  auto shared = std::make_shared<ServerShared>();
  shared->bind = ssh_bind_new();
  if (shared->bind == nullptr) return Fail("ssh server settings: out of memory");
  bool no_config = false;  // never the system's libssh server configuration
  ssh_bind_options_set(shared->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config);
  // libssh drops a signature of another algorithm unseen; the connection
  // notices that and closes (connection.cpp).
  int min_rsa = kMinRsaBits;
  if (ssh_bind_options_set(shared->bind, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kSignatureAlgorithms) != SSH_OK ||
      ssh_bind_options_set(shared->bind, SSH_BIND_OPTIONS_RSA_MIN_SIZE, &min_rsa) != SSH_OK) {
    return Fail("ssh server settings: public-key algorithms refused");
  }
  if (ssh_bind_options_set(shared->bind, SSH_BIND_OPTIONS_IMPORT_KEY, (*host)->Release()) != SSH_OK) {
    return Fail(fmt::format("host key {}: not usable as an SSH host key", cfg.HostKey));
  }
  shared->authorized_keys = cfg.AuthorizedKeys;
  shared->log = cfg.Logf;
  shared->account = std::move(*account);

  std::shared_ptr<Server> s(new Server);
  s->cfg_ = std::move(cfg);
  s->fingerprint_ = (*host)->Fingerprint();
  s->shared_ = std::move(shared);
  return s;
}

asio::awaitable<Result<void>> Server::Run(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto a = copse::ListenAcceptor(ex, cfg_.Listen);
  if (!a) co_return Fail(a.error());
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(std::move(*a));
  co_return co_await Serve(std::move(ctx), std::move(listener));
}

asio::awaitable<Result<void>> Server::Serve(Context ctx, std::shared_ptr<asio::ip::tcp::acceptor> listener) {
  auto ex = co_await asio::this_coro::executor;
  auto tasks = std::make_shared<Tasks>();
  auto self = shared_from_this();
  Result<void> result;
  auto pause = std::chrono::milliseconds(5);
  while (!ctx.Done()) {
    auto accepted = co_await copse::OnOwnStrand(AcceptUnlessDone(listener, ctx));
    if (!accepted) break;  // the run context ended
    auto& [ec, sock] = *accepted;
    if (ec) {
      if (ctx.Done()) break;
      if (Transient(ec)) {
        (void)co_await copse::Sleep(ctx, pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = Fail(fmt::format("accept tcp {}: {}", cfg_.Listen, ec.message()));
      break;
    }
    pause = std::chrono::milliseconds(5);
    if (slots_used_.fetch_add(1) >= kConnectionSlots) {
      slots_used_.fetch_sub(1);
      std::error_code ignored;
      sock.close(ignored);  // no slot: closed before any greeting
      continue;
    }
    tasks->Add();
    copse::Spawn(ex, handle(self, ctx, std::move(sock), tasks), "ssh connection");
  }
  std::error_code ignored;
  listener->close(ignored);
  co_await tasks->WaitAll();
  co_return result;
}

asio::awaitable<void> Server::handle(std::shared_ptr<Server> self, Context ctx, asio::ip::tcp::socket conn,
                                     std::shared_ptr<Tasks> tasks) {
  // The slot and the task count are given back however this task ends.
  struct Release {
    ~Release() {
      self->slots_used_.fetch_sub(1);
      tasks->Done();
    }
    std::shared_ptr<Server> self;
    std::shared_ptr<Tasks> tasks;
  } release{self, tasks};
  std::string remote = Remote(conn);
  std::error_code ec;
  int fd = conn.release(ec);
  if (ec) co_return;
  auto c = std::make_shared<Connection>(self->shared_, fd, remote, kHandshakeTimeout);
  auto [deadline, cancel_deadline] = Context::WithTimeout(ctx, kHandshakeTimeout);
  auto expired = deadline.OnDone([c, ctx] { c->HandshakeExpired(ctx.Done()); });
  auto stopped = ctx.OnDone([c] { c->Stop(); });
  auto serve = [c] { c->Serve(); };  // named: GCC 12 destroys a temporary closure in co_await twice
  co_await copse::RunBlocking(std::move(serve));
  stopped.Reset();
  expired.Reset();
  cancel_deadline();
}

}  // namespace sshd
