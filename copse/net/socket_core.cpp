#include "copse/net/socket_core.hpp"

#include <asio/io_context.hpp>

namespace copse::sockets {

namespace {

std::string Lower(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

ErrorKind KindOf(const std::error_code& ec) {
  if (ec == asio::error::eof) return ErrorKind::Eof;
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted) {
    return ErrorKind::Refused;
  }
  if (ec == asio::error::timed_out) return ErrorKind::Timeout;
  return ErrorKind::Other;
}

}  // namespace

asio::any_io_executor IoExecutor(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
}

Result<HostPort> SplitAddress(const std::string& verb, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap(verb, hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) return Fail(Error::Wrap(verb + " " + address, port.error()));
  return HostPort{std::move(hp->first), *port};
}

Error IoError(const std::string& op, const IoResult& r) {
  switch (r.why) {
    case ErrorKind::Closed:
      return Error(op + ": use of closed network connection", ErrorKind::Closed);
    case ErrorKind::Timeout:
      return Error(op + ": i/o timeout", ErrorKind::Timeout);
    case ErrorKind::Cancelled:
      return Error(op + ": operation was canceled", ErrorKind::Cancelled);
    default:
      break;
  }
  if (r.ec == asio::error::eof) return Error("EOF", ErrorKind::Eof);
  return SystemError(op, r.ec);
}

Error SystemError(const std::string& op, const std::error_code& ec) {
  return Error(op + ": " + Lower(ec.message()), KindOf(ec));
}

}  // namespace copse::sockets
