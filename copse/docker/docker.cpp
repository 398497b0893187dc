#include "copse/docker/docker.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "copse/base/blocking.hpp"
#include "copse/base/http.hpp"
#include "copse/docker/containers.hpp"
#include "copse/docker/endpoint.hpp"

namespace copse::docker {

asio::awaitable<Result<std::vector<model::Container>>> List(Context ctx) {
  // The limit covers shaping the answer too, not only receiving it.
  auto [limited, cancel] = Context::WithTimeout(ctx, kListLimit);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};
  const char* env = std::getenv("DOCKER_HOST");
  const std::string host = env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultHost);
  auto options = dialer(host);
  if (!options) co_return Fail(options.error());
  options->timeout = kListLimit;
  options->keep_alive = false;
  auto client = std::make_shared<HttpClient>(std::move(*options));
  // The host is a placeholder: the connection goes where DOCKER_HOST says.
  HttpRequest req;
  req.url = "http://docker/containers/json";
  req.max_body_bytes = kMaxListBody;
  // Only the status of an error answer counts: its body is not waited for.
  req.max_error_body_bytes = 1;
  auto resp = co_await client->Do(ctx, std::move(req));
  auto close = [c = std::move(client)]() mutable { c.reset(); };
  co_await RunBlocking(std::move(close));
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) co_return Fail(fmt::format("docker returned {}", resp->status));
  // Off the event loop: a large answer takes a while to shape. (A named
  // lambda, and no capture of the structured binding, which clang refuses.)
  const Context shaping = limited;
  auto shape = [&body = resp->body, shaping] { return DecodeContainers(body, shaping); };
  auto shaped = co_await RunBlocking(std::move(shape));
  co_return shaped;
}

}  // namespace copse::docker
