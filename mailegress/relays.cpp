#include <fmt/format.h>

#include <asio/ip/address.hpp>

#include "copse/base/log.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/addr.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/net/resolve.hpp"
#include "mailegress/auth_failures.hpp"
#include "mailegress/mailegress.hpp"

namespace mailegress {

Relays::Relays(asio::any_io_executor ex, std::weak_ptr<Host> host, Timers timers)
    : ex_(std::move(ex)), host_(std::move(host)), timers_(timers) {}

// The accept loops end with their owner.
Relays::~Relays() { CloseAll(); }

asio::awaitable<ListenAddrs> LookupListen(copse::Context ctx, const std::vector<MailSpec>& specs) {
  ListenAddrs out;
  for (const auto& spec : specs) {
    auto hp = copse::SplitHostPort(spec.Listen);
    // Malformed addresses, literals and "localhost" are the listener's to judge.
    if (!hp || hp->first.empty() || hp->first == "localhost") continue;
    std::error_code ec;
    (void)asio::ip::make_address(hp->first, ec);
    if (!ec || out.addr.contains(spec.Listen) || out.error.contains(spec.Listen)) continue;
    auto [lctx, cancel] = copse::Context::WithTimeout(ctx, kListenLookup);
    auto addrs = co_await copse::ResolveHost(lctx, hp->first, 0);
    cancel();
    if (!addrs) {
      out.error[spec.Listen] = "listen tcp " + spec.Listen + ": " + addrs.error().message();
      continue;
    }
    // An IPv4 address first, as listeners given a name commonly take.
    asio::ip::address a = addrs->front().addr;
    for (const auto& c : *addrs) {
      if (c.addr.is_v4()) {
        a = c.addr;
        break;
      }
    }
    out.addr[spec.Listen] = copse::JoinHostPort(a.to_string(), hp->second);
  }
  co_return out;
}

void Relays::syncMail(const std::vector<MailSpec>& specs, const ListenAddrs& addrs) {
  // Of several specs with one id, the last wins.
  std::map<std::string, MailSpec> wanted;
  for (const auto& s : specs) wanted[s.ID] = s;

  for (auto it = mail_.begin(); it != mail_.end();) {
    auto w = wanted.find(it->first);
    if (w == wanted.end() || !(w->second == it->second.spec)) {
      it->second.ln->Close();
      mail_err_.erase(it->first);
      it = mail_.erase(it);
    } else {
      ++it;
    }
  }
  // The status names only relays of the current list.
  std::erase_if(mail_err_, [&](const auto& e) { return !wanted.contains(e.first); });

  for (const auto& [id, spec] : wanted) {
    if (mail_.contains(id)) continue;
    // The listen text is passed in: clang 14, which the lint parses with,
    // cannot capture a structured binding.
    auto ln = [&](const std::string& listen) -> copse::Result<std::shared_ptr<copse::StreamListener>> {
      if (auto e = addrs.error.find(listen); e != addrs.error.end()) {
        return copse::Fail(e->second, copse::ErrorKind::NotFound);
      }
      auto a = addrs.addr.find(listen);
      return copse::ListenTCP(ex_, a != addrs.addr.end() ? a->second : listen);
    }(spec.Listen);
    if (!ln) {
      mail_err_[id] = ln.error().message();
      copse::Logf("mail egress {}: {}", spec.Listen, ln.error().message());
      continue;
    }
    mail_[id] = mailRun{spec, *ln};
    mail_err_[id] = "";
    copse::Logf("mail egress relay listening on {} (via edge {})", spec.Listen, spec.EdgeID);
    copse::Spawn(ex_, serveMail(*ln, spec, host_, timers_), "mail relay");
  }
}

std::map<std::string, std::string> Relays::mailStatus() const { return mail_err_; }

void Relays::CloseAll() {
  for (auto& [id, run] : mail_) run.ln->Close();
}

asio::awaitable<void> serveMail(std::shared_ptr<copse::StreamListener> ln, MailSpec spec, std::weak_ptr<Host> host,
                                Timers timers) {
  auto ex = co_await asio::this_coro::executor;
  auto auth_failures = std::make_shared<AuthFailures>(spec.ID, spec.Listen, timers.clock, ex);
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) co_return;
    auto h = host.lock();
    if (!h) {
      // The agent is gone; nothing could serve this client.
      (*conn)->Close();
      co_return;
    }
    copse::Spawn(ex, handleSMTP(std::move(*conn), spec, std::move(h), timers, auth_failures), "smtp session");
  }
}

}  // namespace mailegress
