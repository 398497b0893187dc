// The device's internals, shared by its peer logic (device_peers.cpp) and
// its binding to the engine and the stack (device.cpp).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "copse/base/async_mutex.hpp"
#include "copse/wg/device.hpp"

namespace copse::wireguard {
class Interface;
}
namespace copse::netstack {
class Stack;
}

namespace copse::wg {

class DeviceImpl {
 public:
  explicit DeviceImpl(asio::any_io_executor ex) : mu(ex) {}

  std::shared_ptr<wireguard::Interface> iface;  // null for a device built on test ops
  std::shared_ptr<netstack::Stack> net;
  DeviceOps ops;
  AsyncMutex mu;
  std::map<std::string, Peer> peers;  // guarded by mu; endpoints resolved
};


// Names through the system resolver (its own thread pool).
asio::awaitable<Result<std::vector<asio::ip::address>>> SystemLookup(std::string host);

}  // namespace copse::wg
