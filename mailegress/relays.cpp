#include <fmt/format.h>

#include "copse/base/log.hpp"
#include "copse/base/os_stream.hpp"
#include "copse/base/spawn.hpp"
#include "mailegress/mailegress.hpp"

namespace mailegress {

Relays::Relays(asio::any_io_executor ex, std::weak_ptr<Host> host, Timers timers)
    : ex_(std::move(ex)), host_(std::move(host)), timers_(timers) {}

// The accept loops end with their owner.
Relays::~Relays() { CloseAll(); }

void Relays::syncMail(const std::vector<MailSpec>& specs) {
  // Of several specs with one id, the last wins.
  std::map<std::string, MailSpec> wanted;
  for (const auto& s : specs) wanted[s.ID] = s;

  for (auto it = mail_.begin(); it != mail_.end();) {
    auto w = wanted.find(it->first);
    if (w == wanted.end() || !(w->second == it->second.spec)) {
      it->second.ln->Close();
      mailErr_.erase(it->first);
      it = mail_.erase(it);
    } else {
      ++it;
    }
  }
  // The status names only relays of the current list.
  std::erase_if(mailErr_, [&](const auto& e) { return !wanted.contains(e.first); });

  for (const auto& [id, spec] : wanted) {
    if (mail_.contains(id)) continue;
    auto ln = copse::ListenTCP(ex_, spec.Listen);
    if (!ln) {
      mailErr_[id] = ln.error().message();
      copse::Logf("mail egress {}: {}", spec.Listen, ln.error().message());
      continue;
    }
    mail_[id] = mailRun{spec, *ln};
    mailErr_[id] = "";
    copse::Logf("mail egress relay listening on {} (via edge {})", spec.Listen, spec.EdgeID);
    copse::Spawn(ex_, serveMail(*ln, spec, host_, timers_), "mail relay");
  }
}

std::map<std::string, std::string> Relays::mailStatus() const { return mailErr_; }

void Relays::CloseAll() {
  for (auto& [id, run] : mail_) run.ln->Close();
}

asio::awaitable<void> serveMail(std::shared_ptr<copse::StreamListener> ln, MailSpec spec, std::weak_ptr<Host> host,
                                Timers timers) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) co_return;
    auto h = host.lock();
    if (!h) {
      // The agent is gone; nothing could serve this client.
      (*conn)->Close();
      co_return;
    }
    copse::Spawn(ex, handleSMTP(std::move(*conn), spec, std::move(h), timers), "smtp session");
  }
}

}  // namespace mailegress
