// The HTTP client's transfers on Linux: libcurl's multi interface, driven by
// one thread per client (http_platform.hpp). curl reads the proxy variables
// itself; HTTP_PROXY is added here.
#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "copse/base/http.hpp"
#include "copse/base/http_platform.hpp"
#include "copse/base/text.hpp"

namespace copse {

using http_platform::Exchange;

namespace {

using R = Result<HttpResponse>;

// Each socket close-on-exec from its creation: a restart in place may exec
// on another thread at any moment, and marking it later would race with it.
curl_socket_t OpenSocket(void*, curlsocktype, struct curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// One exchange. Fields below `easy` are written by curl's callbacks on the
// transfer thread only; the completion guards the answer.
struct Transfer : Exchange {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  HttpRequest req;
  HttpResponse resp;
  bool overflow = false;
  bool headers_done = false;  // ended on purpose once the headers were in
  bool error_answer = false;  // the final answer's headers are in and say it is not 2xx
  bool downgrade = false;     // ended at a redirect from https to http
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() override {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    if (connect_to) curl_slist_free_all(connect_to);
  }
};

long StatusOf(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// A bounded body gets its whole buffer at once, at the announced length or
// the bound, whichever is less: grown by doubling, it would hold up to twice
// the bound for a moment (the old buffer and the new).
void ReserveBody(Transfer* t) {
  curl_off_t total = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  const std::size_t max = t->req.max_body_bytes;
  t->resp.body.reserve(total >= 0 ? std::min(static_cast<std::size_t>(total), max) : max);
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * nmemb;
  if (const std::size_t cap = t->req.max_error_body_bytes; cap > 0) {
    const long status = StatusOf(t->easy);
    if (status < 200 || status > 299) {
      t->resp.body.append(data, std::min(n, cap - std::min(cap, t->resp.body.size())));
      if (t->resp.body.size() < cap) return n;
      t->resp.truncated = true;
      return CURL_WRITEFUNC_ERROR;  // enough of it: ends the transfer, successfully
    }
  }
  std::size_t max = t->req.max_body_bytes;
  if (max > 0 && t->resp.body.empty()) ReserveBody(t);
  if (max > 0 && t->resp.body.size() + n > max) {
    if (t->req.truncate_body) {
      t->resp.body.append(data, max - t->resp.body.size());
      t->resp.truncated = true;
    } else {
      t->overflow = true;
    }
    return CURL_WRITEFUNC_ERROR;  // ends the transfer; the result is decided above
  }
  t->resp.body.append(data, n);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // An error answer's body is no progress of what was asked for.
  if (t->req.on_chunk && code / 100 == 2) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t->req.on_chunk(static_cast<int64_t>(t->resp.body.size()), total < 0 ? -1 : static_cast<int64_t>(total));
  }
  return n;
}

// Whether a redirect from the hop now under way to location goes from https
// down to http, at any hop of a chain (curl's protocol list is one for the
// whole chain, so it cannot say this).
bool DowngradesToHttp(CURL* easy, std::string_view location) {
  char* current = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return false;
  return http_platform::DowngradesToHttp(current, location);
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new response (after a redirect or a 100)
    // "HTTP/1.1 404 Not Found": the reason follows the second blank.
    const auto code = line.find(' ');
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t->resp.reason = reason == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(reason + 1)));
    t->error_answer = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of one answer's headers. An interim answer (1xx) or a redirect
    // that curl follows is not the final one.
    const long status = StatusOf(t->easy);
    const auto location = t->resp.Header("Location");
    const bool followed = t->req.follow_redirects && status >= 300 && status <= 399 && location.has_value();
    if (followed && DowngradesToHttp(t->easy, *location)) {
      t->downgrade = true;
      return 0;  // ends the transfer before curl follows it
    }
    if (status >= 300 && !followed) t->error_answer = true;
    if (t->req.headers_only && status >= 200 && !followed) {
      t->headers_done = true;
      return 0;  // ends the transfer; Finish takes it as success
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

ErrorKind KindOf(CURLcode rc, long os_errno) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Invalid;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::NotFound;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? ErrorKind::Refused : ErrorKind::Other;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return os_errno == ECONNRESET ? ErrorKind::Refused : ErrorKind::Other;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mu;  // guards the queues and stopping
  std::deque<std::shared_ptr<Transfer>> to_add;
  std::deque<std::shared_ptr<Transfer>> to_remove;
  bool stopping = false;

  // Owned by the transfer thread.
  std::map<CURL*, std::shared_ptr<Transfer>> running;

  void Start() {
    multi = curl_multi_init();
    thread = std::thread([this] { Loop(); });
  }

  void Submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        t->completion->Complete(Fail(t->op + ": http client closed", ErrorKind::Closed));
        return;
      }
      to_add.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  // Completes now and leaves the clean-up to the transfer thread.
  void Abort(const std::shared_ptr<Transfer>& t, Error e) {
    if (!t->completion->Complete(Fail(std::move(e)))) return;
    {
      std::lock_guard lock(mu);
      to_remove.push_back(t);
    }
    curl_multi_wakeup(multi);
  }

  void Finish(CURL* easy, CURLcode rc) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    auto t = it->second;
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (t->completion->done()) return;
    if (t->overflow) {
      t->completion->Complete(
          Fail(fmt::format("{}: response body larger than {} bytes", t->op, t->req.max_body_bytes), ErrorKind::Other));
      return;
    }
    if (rc == CURLE_WRITE_ERROR && (t->resp.truncated || t->headers_done)) rc = CURLE_OK;
    // An error answer whose body stalls or breaks off before the bound still
    // carries its status: what came of the body is kept.
    if (rc != CURLE_OK && t->req.max_error_body_bytes > 0 && t->error_answer) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      std::string why = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(rc);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      if (t->downgrade) why = "redirect from https to http refused";
      t->completion->Complete(Fail(t->op + ": " + why, KindOf(rc, os_errno)));
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->resp.status = static_cast<int>(status);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t->resp.url = url;
    t->completion->Complete(std::move(t->resp));
  }

  void Loop() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> add, remove;
      bool stop;
      {
        std::lock_guard lock(mu);
        add.swap(to_add);
        remove.swap(to_remove);
        stop = stopping;
      }
      for (auto& t : remove) {
        if (running.erase(t->easy) > 0) curl_multi_remove_handle(multi, t->easy);
      }
      if (stop) {
        for (auto& [easy, t] : running) {
          curl_multi_remove_handle(multi, easy);
          t->completion->Complete(Fail(t->op + ": http client closed", ErrorKind::Closed));
        }
        running.clear();
        for (auto& t : add) t->completion->Complete(Fail(t->op + ": http client closed", ErrorKind::Closed));
        return;
      }
      for (auto& t : add) {
        if (t->completion->done()) continue;  // cancelled before it started
        if (http_platform::ExchangesStopped()) {
          t->completion->Complete(Fail(t->op + ": a restart is under way", ErrorKind::Closed));
          continue;
        }
        running.emplace(t->easy, t);
        curl_multi_add_handle(multi, t->easy);
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) Finish(m->easy_handle, m->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    curl_multi_cleanup(multi);
  }

  Result<std::shared_ptr<Transfer>> Prepare(HttpRequest req) {
    auto t = std::make_shared<Transfer>();
    t->op = http_platform::ExchangeName(req);
    // Check the URL first, for a clear error rather than a failed transfer.
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string sch = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return Fail(t->op + ": " + curl_url_strerror(uc), ErrorKind::Invalid);
    if (sch != "http" && sch != "https") return Fail(t->op + ": unsupported protocol scheme \"" + sch + "\"", ErrorKind::Invalid);
    if (auto r = http_platform::CheckFields(req, t->op); !r) return Fail(r.error());

    CURL* e = curl_easy_init();
    if (!e) return Fail(t->op + ": cannot start a transfer");
    t->easy = e;
    t->req = std::move(req);
    const HttpRequest& r = t->req;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // No hop goes from https down to http: OnHeader ends the exchange there.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    if (options.timeout > Duration::zero()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    if (!options.keep_alive) {
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, options.ca_dir.c_str());
    if (sch == "http") {
      // curl reads only the lower-case http_proxy for http:// (HTTP_PROXY is
      // a request header's name under CGI); operators expect both.
      const char* lower = std::getenv("http_proxy");
      const char* upper = std::getenv("HTTP_PROXY");
      if (!(lower && *lower) && upper && *upper && !std::getenv("REQUEST_METHOD")) {
        curl_easy_setopt(e, CURLOPT_PROXY, upper);
      }
    }
    if (!options.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
    // A pinned destination is the only place to connect: a proxy named in
    // the environment would otherwise be asked for the URL's host instead.
    if (!options.unix_socket.empty() || !options.connect_to.empty()) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!options.connect_to.empty()) {
      std::string mapping = "::" + options.connect_to;  // any host, any port → there
      t->connect_to = curl_slist_append(nullptr, mapping.c_str());
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    }
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
      // The body below makes it a POST; a custom method would stick through
      // a 302 or 303, where a client switches to GET.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    for (const auto& [k, v] : r.headers) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
  }

};

namespace http_platform {

std::shared_ptr<HttpClient::Impl> Start(HttpClientOptions options) {
  GlobalInit();
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->options = std::move(options);
  impl->Start();
  return impl;
}

void Stop(HttpClient::Impl& impl) { impl.Stop(); }

Result<std::shared_ptr<Exchange>> Prepare(HttpClient::Impl& impl, HttpRequest req) {
  auto t = impl.Prepare(std::move(req));
  if (!t) return Fail(t.error());
  return std::shared_ptr<Exchange>(std::move(*t));
}

void Submit(HttpClient::Impl& impl, std::shared_ptr<Exchange> x) {
  impl.Submit(std::static_pointer_cast<Transfer>(std::move(x)));
}

void Abort(HttpClient::Impl& impl, const std::shared_ptr<Exchange>& x, Error e) {
  impl.Abort(std::static_pointer_cast<Transfer>(x), std::move(e));
}

}  // namespace http_platform

}  // namespace copse
