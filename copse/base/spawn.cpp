#include "copse/base/spawn.hpp"

#include <exception>
#include <string>

#include <asio/co_spawn.hpp>

#include "copse/base/log.hpp"

namespace copse {

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name) {
  asio::co_spawn(ex, std::move(task), [name = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Logf("task {}: unexpected exception: {}", name, ex.what());
    } catch (...) {
      Logf("task {}: unexpected exception: unknown", name);
    }
  });
}

}  // namespace copse
