#include "copse/netstack/tcp_layer.hpp"

#include <cstring>

#include "copse/netstack/siphash.hpp"
#include "copse/netstack/tcp_syncookie.hpp"
#include "copse/netstack/tcp_seq.hpp"

namespace copse::netstack {
namespace {

constexpr uint16_t kEphemeralFirst = 32768;
constexpr uint16_t kEphemeralLast = 60999;

std::array<uint8_t, 16> AddrBytes(const asio::ip::address& a) {
  std::array<uint8_t, 16> b{};
  if (a.is_v4()) {
    auto v4 = a.to_v4().to_bytes();
    std::memcpy(b.data(), v4.data(), 4);
  } else {
    b = a.to_v6().to_bytes();
  }
  return b;
}

}  // namespace

// ---------------------------------------------------------------- listener

std::shared_ptr<TcpConn> TcpListener::Accept() {
  if (accept_queue_.empty()) return nullptr;
  auto c = std::move(accept_queue_.front());
  accept_queue_.erase(accept_queue_.begin());
  return c;
}

void TcpListener::HalfOpenEnded(const asio::ip::address& from) {
  --half_open_;
  auto it = half_open_from_.find(AddrBytes(from));
  if (it != half_open_from_.end() && --it->second == 0) half_open_from_.erase(it);
}

bool TcpListener::Offer(std::shared_ptr<TcpConn> c) {
  if (closed() || accept_queue_.size() >= layer_->config().accept_backlog) return false;
  accept_queue_.push_back(std::move(c));
  Notify();
  return true;
}

void TcpListener::Close(Time now) {
  if (!layer_) return;
  TcpLayer* l = layer_;
  layer_ = nullptr;
  l->ListenerClosed(*this, now);
  for (auto& c : accept_queue_) c->Abort(now);
  accept_queue_.clear();
  accept_queue_.shrink_to_fit();
  Notify();
}

// ---------------------------------------------------------------- layer

TcpLayer::TcpLayer(IpOutput& ip, TcpConfig config, const std::function<uint64_t()>& random)
    : ip_(ip), config_(config), budget_(config.stack_buf_max, config.peer_buf_max) {
  secret_[0] = random();
  secret_[1] = random();
  next_ephemeral_ = uint16_t(kEphemeralFirst + random() % (kEphemeralLast - kEphemeralFirst + 1));
}

TcpLayer::~TcpLayer() {
  // Connections give their buffers back to this layer as they go.
  for (auto& c : timers_) c->heap_index_ = TcpConn::kNotQueued;
  timers_.clear();
  for (auto& [port, l] : listeners_) {
    l->layer_ = nullptr;
    l->accept_queue_.clear();
  }
  listeners_.clear();
  conns_.clear();
}

std::size_t TcpLayer::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ULL; };
  for (uint8_t b : k.raddr) mix(b);
  mix(uint8_t(k.rport >> 8));
  mix(uint8_t(k.rport));
  mix(uint8_t(k.lport >> 8));
  mix(uint8_t(k.lport));
  return std::size_t(h);
}

TcpLayer::Key TcpLayer::MakeKey(const asio::ip::address& raddr, uint16_t rport, uint16_t lport) {
  Key k;
  k.raddr = AddrBytes(raddr);
  k.rport = rport;
  k.lport = lport;
  return k;
}

uint32_t TcpLayer::Isn(const Key& k, Time now) const {
  if (config_.fixed_isn) return *config_.fixed_isn;
  uint8_t in[36];
  std::size_t n = 0;
  std::memcpy(in, k.raddr.data(), 16);
  n += 16;
  auto local = local_addr();
  if (local.is_v4()) {
    auto b = local.to_v4().to_bytes();
    std::memset(in + n, 0, 16);
    std::memcpy(in + n, b.data(), 4);
  } else {
    auto b = local.to_v6().to_bytes();
    std::memcpy(in + n, b.data(), 16);
  }
  n += 16;
  std::memcpy(in + n, &k.rport, 2);
  std::memcpy(in + n + 2, &k.lport, 2);
  n += 4;
  // RFC 6528: ISN = M + F(4-tuple, secret), M a 4-microsecond clock.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return uint32_t(us / 4) + uint32_t(SipHash(secret_, in, n));
}

uint32_t TcpLayer::TsOffset(const Key& k) const {
  auto s = secret_;
  s[0] ^= 0x5453;  // a different function from the ISN's
  return uint32_t(SipHash(s, reinterpret_cast<const uint8_t*>(&k), sizeof k));
}

uint32_t TcpLayer::TsClock(Time now) const {
  // Milliseconds of the monotonic clock, cut to 32 bits: each connection
  // adds its own keyed offset, so the value says nothing of the uptime.
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

bool TcpLayer::ChallengeAckAllowed(Time now) {
  if (now - challenge_window_ >= std::chrono::seconds(1)) {
    challenge_window_ = now;
    challenge_count_ = 0;
  }
  return challenge_count_++ < config_.challenge_acks_per_sec;
}

bool TcpLayer::DeferAck(TcpConn& c) {
  if (!in_batch_) return false;
  deferred_acks_.push_back(c.shared_from_this());
  return true;
}

void TcpLayer::EndInput(Time now) {
  in_batch_ = false;
  for (auto& c : deferred_acks_) {
    c->SendDeferredAck(now);
    Schedule(*c);
  }
  deferred_acks_.clear();
}

void TcpLayer::Schedule(TcpConn& c) {
  auto t = c.NextTimer();
  if (!t || c.state_ == TcpState::Closed) {
    HeapErase(c);
  } else if (c.heap_index_ == TcpConn::kNotQueued || c.heap_at_ != *t) {
    HeapFile(c, *t);
  }
}

void TcpLayer::OnTimers(Time now) {
  while (!timers_.empty() && timers_.front()->heap_at_ <= now) {
    std::shared_ptr<TcpConn> c = timers_.front();
    HeapErase(*c);
    c->OnTimer(now);
    Schedule(*c);
  }
  // Forget TIME-WAIT entries that have already gone.
  while (!time_wait_.empty()) {
    auto c = time_wait_.front().lock();
    if (c && c->state_ == TcpState::TimeWait) break;
    time_wait_.pop();
  }
}

std::optional<Time> TcpLayer::NextDeadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.front()->heap_at_;
}

void TcpLayer::HeapPlace(std::size_t i, std::shared_ptr<TcpConn> c) {
  c->heap_index_ = i;
  timers_[i] = std::move(c);
}

void TcpLayer::HeapUp(std::size_t i) {
  std::shared_ptr<TcpConn> c = std::move(timers_[i]);
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!(c->heap_at_ < timers_[parent]->heap_at_)) break;
    HeapPlace(i, std::move(timers_[parent]));
    i = parent;
  }
  HeapPlace(i, std::move(c));
}

void TcpLayer::HeapDown(std::size_t i) {
  std::shared_ptr<TcpConn> c = std::move(timers_[i]);
  const std::size_t n = timers_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && timers_[child + 1]->heap_at_ < timers_[child]->heap_at_) ++child;
    if (!(timers_[child]->heap_at_ < c->heap_at_)) break;
    HeapPlace(i, std::move(timers_[child]));
    i = child;
  }
  HeapPlace(i, std::move(c));
}

void TcpLayer::HeapFile(TcpConn& c, Time at) {
  if (c.heap_index_ == TcpConn::kNotQueued) {
    c.heap_at_ = at;
    timers_.push_back(nullptr);
    HeapPlace(timers_.size() - 1, c.shared_from_this());
    HeapUp(timers_.size() - 1);
    return;
  }
  const bool earlier = at < c.heap_at_;
  c.heap_at_ = at;
  if (earlier) {
    HeapUp(c.heap_index_);
  } else {
    HeapDown(c.heap_index_);
  }
}

void TcpLayer::HeapErase(TcpConn& c) {
  const std::size_t i = c.heap_index_;
  if (i == TcpConn::kNotQueued) return;
  std::shared_ptr<TcpConn> keep = std::move(timers_[i]);  // c lives to the end of this call
  c.heap_index_ = TcpConn::kNotQueued;
  std::shared_ptr<TcpConn> last = std::move(timers_.back());
  timers_.pop_back();
  if (i == timers_.size()) return;  // it was the last
  HeapPlace(i, std::move(last));
  if (i > 0 && timers_[i]->heap_at_ < timers_[(i - 1) / 2]->heap_at_) {
    HeapUp(i);
  } else {
    HeapDown(i);
  }
}

void TcpLayer::Output(TcpConn& c, Packet pkt) {
  ++stats_.segments_out;
  ip_.SendTransport(kProtoTcp, c.local_.addr, c.remote_.addr, std::move(pkt));
}

void TcpLayer::SendRaw(const asio::ip::address& dst, const TcpHeaderOut& h) {
  Packet pkt = NewTcpPacket(TcpHeaderLen(h), 0);
  WriteTcpHeader(*pkt, h, local_addr(), dst);
  ++stats_.segments_out;
  ip_.SendTransport(kProtoTcp, local_addr(), dst, std::move(pkt));
}

void TcpLayer::SendResetFor(const asio::ip::address& src, const TcpSegment& seg) {
  if (seg.has(kTcpRst)) return;
  ++stats_.resets_sent;
  SendRaw(src, ResetFor(seg));
}

void TcpLayer::OnSegment(const asio::ip::address& src, const asio::ip::address& dst, Packet pkt,
                         Time now) {
  ++stats_.segments_in;
  if (closed_) return;
  auto parsed = ParseTcpSegment(pkt->bytes());
  if (!parsed || parsed->src_port == 0 || parsed->dst_port == 0) {
    ++stats_.dropped;
    return;
  }
  const TcpSegment& seg = *parsed;
  Key key = MakeKey(src, seg.src_port, seg.dst_port);
  auto it = conns_.find(key);
  if (it != conns_.end()) {
    std::shared_ptr<TcpConn> c = it->second;
    // A new SYN may take over a TIME-WAIT pair when it is clearly newer
    // (RFC 9293 3.6.1, RFC 6191).
    bool reuse = c->state_ == TcpState::TimeWait && seg.has(kTcpSyn) && !seg.has(kTcpAck) &&
                 !seg.has(kTcpRst) && listeners_.count(seg.dst_port) &&
                 (SeqGt(seg.seq, c->rcv_nxt_) ||
                  (c->ts_ok_ && seg.opts.ts_val && SeqGt(*seg.opts.ts_val, c->ts_recent_)));
    if (!reuse) {
      c->OnSegment(seg, now);
      Schedule(*c);
      return;
    }
    c->Finish(now);
  }
  auto l = listeners_.find(seg.dst_port);
  if (l != listeners_.end()) {
    HandleListen(*l->second, src, seg, now);
    return;
  }
  SendResetFor(src, seg);
}

void TcpLayer::HandleListen(TcpListener& l, const asio::ip::address& src, const TcpSegment& seg,
                            Time now) {
  if (seg.has(kTcpRst)) return;
  if (seg.has(kTcpAck)) {
    if (TakeCookie(l, src, seg, now)) return;
    // While cookies are out, data that brings none back may be a later
    // segment of a connection whose ACK and first data were lost (a burst
    // of new streams overflowing a queue on the way): only the first can
    // be checked against its cookie (its seq - 1 is the peer's ISN). A
    // reset would end that connection; dropped, the retransmission of its
    // first segment brings it back.
    if (!seg.payload.empty() && CookiesOut(l, now)) {
      ++stats_.dropped;
      return;
    }
    SendResetFor(src, seg);
    return;
  }
  if (!seg.has(kTcpSyn)) return;
  if (l.accept_queue_.size() >= config_.accept_backlog) {
    ++stats_.syn_dropped;  // the peer's SYN retransmission tries again later
    return;
  }
  // One source may hold only its share of the backlog, so a flood from it
  // leaves room for the others; past the share or the backlog, the SYN
  // is answered with a cookie and nothing is kept.
  const auto from = AddrBytes(src);
  auto mine = l.half_open_from_.find(from);
  if (l.half_open_ >= config_.syn_backlog ||
      (mine != l.half_open_from_.end() && mine->second >= config_.syn_backlog_per_source)) {
    SendCookie(l, src, seg, now);
    return;
  }
  Key key = MakeKey(src, seg.src_port, seg.dst_port);
  auto c = std::make_shared<TcpConn>(*this, AddrPort{local_addr(), seg.dst_port},
                                     AddrPort{src, seg.src_port});
  conns_[key] = c;
  ++l.half_open_;
  ++l.half_open_from_[from];
  c->StartPassive(seg, Isn(key, now), TsOffset(key), listeners_[seg.dst_port], now);
  Schedule(*c);
}

uint32_t TcpLayer::CookieHash(const Key& k, std::optional<uint32_t> minute, uint8_t mss_index) const {
  auto s = secret_;
  s[1] ^= minute ? 0x434b31 : 0x434b30;  // functions of their own
  uint8_t in[sizeof k + 5];
  std::memcpy(in, &k, sizeof k);
  const uint32_t m = minute.value_or(0);
  std::memcpy(in + sizeof k, &m, 4);
  in[sizeof k + 4] = mss_index;
  return uint32_t(SipHash(s, in, sizeof in));
}

void TcpLayer::SendCookie(TcpListener& l, const asio::ip::address& src, const TcpSegment& syn,
                          Time now) {
  const Key key = MakeKey(src, syn.src_port, syn.dst_port);
  // The SYN as far as the cookie can carry it: the MSS from the table,
  // window scale and SACK only in a timestamp.
  TcpSegment carried = syn;
  const uint8_t mss_index = syncookie::MssIndex(syn.opts.mss);
  carried.opts.mss = syncookie::kMss[mss_index];
  uint32_t ts_offset = TsOffset(key);
  if (syn.opts.ts_val && config_.timestamps) {
    syncookie::TsOptions o;
    if (config_.window_scaling) o.wscale = syn.opts.wscale;
    o.sack = syn.opts.sack_permitted && config_.sack;
    // The offset that makes the SYN-ACK's timestamp the encoded one.
    ts_offset = syncookie::EncodeTs(TsClock(now) + ts_offset, o) - TsClock(now);
  } else {
    carried.opts.wscale.reset();
    carried.opts.sack_permitted = false;
  }
  const uint32_t iss = syncookie::Make(
      CookieHash(key, std::nullopt, 0), [&](uint32_t m, uint8_t i) { return CookieHash(key, m, i); }, syn.seq,
      syncookie::Minute(now), mss_index);
  // The SYN-ACK a half-open connection would send, from one that is
  // dropped at once: the table keeps nothing of it.
  TcpConn once(*this, AddrPort{local_addr(), syn.dst_port}, AddrPort{src, syn.src_port});
  once.StartPassive(carried, iss, ts_offset, nullptr, now);
  ++stats_.syn_cookies_sent;
  l.last_cookie_ = now;
}

bool TcpLayer::CookiesOut(const TcpListener& l, Time now) {
  return l.last_cookie_ && now - *l.last_cookie_ < syncookie::kLife;
}

bool TcpLayer::TakeCookie(TcpListener& l, const asio::ip::address& src, const TcpSegment& ack,
                          Time now) {
  // Only while cookies are out (as Linux): otherwise there is nothing an
  // ACK could bring back, and no cookie to guess.
  if (ack.has(kTcpSyn) || !CookiesOut(l, now)) return false;
  const Key key = MakeKey(src, ack.src_port, ack.dst_port);
  const uint32_t iss = ack.ack - 1;
  const uint32_t peer_isn = ack.seq - 1;
  auto mss_index = syncookie::Check(
      iss, CookieHash(key, std::nullopt, 0), [&](uint32_t m, uint8_t i) { return CookieHash(key, m, i); }, peer_isn,
      syncookie::Minute(now));
  if (!mss_index) {
    ++stats_.syn_cookies_refused;
    return false;
  }
  if (l.accept_queue_.size() >= config_.accept_backlog) {
    ++stats_.syn_dropped;  // as for a SYN: the peer's retransmission tries again
    return true;
  }
  TcpSegment syn;
  syn.src_port = ack.src_port;
  syn.dst_port = ack.dst_port;
  syn.seq = peer_isn;
  syn.flags = kTcpSyn;
  syn.window = ack.window;
  syn.opts.mss = syncookie::kMss[*mss_index];
  if (ack.opts.ts_val && config_.timestamps) {
    const auto o = syncookie::DecodeTs(ack.opts.ts_ecr);
    syn.opts.wscale = o.wscale;
    syn.opts.sack_permitted = o.sack;
    syn.opts.ts_val = ack.opts.ts_val;
  }
  auto c = std::make_shared<TcpConn>(*this, AddrPort{local_addr(), ack.dst_port},
                                     AddrPort{src, ack.src_port});
  conns_[key] = c;
  ++l.half_open_;
  ++l.half_open_from_[AddrBytes(src)];
  c->StartFromCookie(syn, iss, TsOffset(key), listeners_[ack.dst_port], now);
  ++stats_.syn_cookies_taken;
  c->OnSegment(ack, now);  // establishes it, and takes any data it carries
  Schedule(*c);
  return true;
}

Result<std::shared_ptr<TcpListener>> TcpLayer::Listen(uint16_t port) {
  if (closed_) return Fail("listen tcp: stack closed", ErrorKind::Closed);
  if (port == 0) return Fail("listen tcp: port 0", ErrorKind::Invalid);
  if (listeners_.count(port)) return Fail("listen tcp: address already in use", ErrorKind::Other);
  auto l = std::make_shared<TcpListener>(*this, port);
  listeners_[port] = l;
  return l;
}

void TcpLayer::ListenerClosed(TcpListener& l, Time now) {
  auto it = listeners_.find(l.port_);
  if (it != listeners_.end() && it->second.get() == &l) listeners_.erase(it);
}

Result<std::shared_ptr<TcpConn>> TcpLayer::Connect(const AddrPort& remote, Time now,
                                                   uint16_t local_port) {
  if (closed_) return Fail("dial tcp: stack closed", ErrorKind::Closed);
  if (remote.addr.is_v4() != local_addr().is_v4()) {
    return Fail("dial tcp " + remote.String() + ": address family not served", ErrorKind::Invalid);
  }
  if (remote.port == 0) return Fail("dial tcp: port 0", ErrorKind::Invalid);
  Key key;
  if (local_port) {
    key = MakeKey(remote.addr, remote.port, local_port);
    if (conns_.count(key)) return Fail("dial tcp: address already in use", ErrorKind::Other);
  } else {
    const uint32_t span = kEphemeralLast - kEphemeralFirst + 1;
    bool found = false;
    for (uint32_t i = 0; i < span; ++i) {
      uint16_t p = uint16_t(kEphemeralFirst + (next_ephemeral_ - kEphemeralFirst + i) % span);
      key = MakeKey(remote.addr, remote.port, p);
      if (!conns_.count(key) && !listeners_.count(p)) {
        local_port = p;
        next_ephemeral_ = uint16_t(kEphemeralFirst + (p - kEphemeralFirst + 1) % span);
        found = true;
        break;
      }
    }
    if (!found) return Fail("dial tcp: no free local port", ErrorKind::Other);
  }
  auto c = std::make_shared<TcpConn>(*this, AddrPort{local_addr(), local_port}, remote);
  conns_[key] = c;
  c->StartConnect(Isn(key, now), TsOffset(key), now);
  Schedule(*c);
  return c;
}

void TcpLayer::Remove(TcpConn& c) {
  HeapErase(c);
  auto it = conns_.find(MakeKey(c.remote_.addr, c.remote_.port, c.local_.port));
  if (it != conns_.end() && it->second.get() == &c) conns_.erase(it);
}

void TcpLayer::EnteredTimeWait(TcpConn& c) {
  ++time_wait_count_;
  time_wait_.push(c.weak_from_this());
  // Bounded: the oldest pairs give way first.
  while (time_wait_count_ > config_.max_time_wait && !time_wait_.empty()) {
    auto old = time_wait_.front().lock();
    time_wait_.pop();
    if (old && old->state_ == TcpState::TimeWait) old->Finish(Time{});
  }
}

void TcpLayer::CloseAll() {
  if (closed_) return;
  closed_ = true;
  const Time now{};  // the resets and failures below set no timer
  auto listeners = std::move(listeners_);
  listeners_.clear();
  for (auto& [port, l] : listeners) {
    l->layer_ = nullptr;
    for (auto& c : l->accept_queue_) {
      if (!c->error_) c->error_ = Error("stack closed", ErrorKind::Closed);
    }
    l->accept_queue_.clear();
    l->Notify();
  }
  std::vector<std::shared_ptr<TcpConn>> all;
  all.reserve(conns_.size());
  for (auto& [k, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    // Peers hear of it at once rather than at their next timeout.
    if (AbortSendsRst(c->state_)) c->SendRst(c->snd_nxt_, now);
    c->Fail(Error("stack closed", ErrorKind::Closed), now);
  }
  conns_.clear();
  for (auto& c : timers_) c->heap_index_ = TcpConn::kNotQueued;
  timers_.clear();
}

}  // namespace copse::netstack
