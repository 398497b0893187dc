// What a platform's HTTP client file gives the platform-neutral half
// (http.cpp), internal to the base: the transfers of a client, run on the
// platform's library (libcurl on Linux, http_linux.cpp), and the rules every
// platform's transfers follow, which http.cpp holds.
//
// An exchange is prepared (the request checked and turned into a transfer),
// submitted, and completed once through its completion: by its transfer, by
// Abort, or by the client's stop, whichever comes first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "copse/base/completion.hpp"
#include "copse/base/context.hpp"
#include "copse/base/http.hpp"
#include "copse/base/result.hpp"

namespace copse::http_platform {

// One exchange as the neutral half sees it; a platform's transfer derives
// from it.
struct Exchange {
  std::shared_ptr<Completion<Result<HttpResponse>>> completion;
  std::string op;  // "Get \"URL\"", which the exchange's errors begin with
  SharedRegistration ctx_reg;
  virtual ~Exchange() = default;
};

// --- the platform's file ---

// A client's transfer thread, started.
std::shared_ptr<HttpClient::Impl> Start(HttpClientOptions options);
// Fails the exchanges still running (kind Closed) and stops the thread.
void Stop(HttpClient::Impl& impl);
// The request checked and made a transfer, not started yet.
Result<std::shared_ptr<Exchange>> Prepare(HttpClient::Impl& impl, HttpRequest req);
// Starts it; after Stop it fails at once (kind Closed).
void Submit(HttpClient::Impl& impl, std::shared_ptr<Exchange> x);
// Completes it now with e, when nothing has yet; the transfer is cleaned up
// on the transfer thread.
void Abort(HttpClient::Impl& impl, const std::shared_ptr<Exchange>& x, Error e);

// --- the rules, in http.cpp ---

// "Get \"URL\"": the method's word the way the system's transport errors
// name an exchange, and the URL.
std::string ExchangeName(const HttpRequest& req);
// The method and header fields carry no line break (nor a header name a
// colon), so nothing is smuggled into the request head.
Result<void> CheckFields(const HttpRequest& req, const std::string& op);
// A redirect from the URL of the hop under way to location goes from https
// down to http: whoever answers plain HTTP could then answer for the secure
// host, so it is refused at every hop.
bool DowngradesToHttp(std::string_view current, std::string_view location);
// While a restart in place is under way (StopNewHttpExchanges).
bool ExchangesStopped();

}  // namespace copse::http_platform
