#include "copse/wg/device.hpp"
#include "mailegress/mailegress.hpp"

namespace mailegress {

namespace {

class DeviceDialer final : public TunnelDialer {
 public:
  explicit DeviceDialer(std::shared_ptr<copse::wg::Device> dev) : dev_(std::move(dev)) {}
  asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>> DialTCP(copse::Context ctx,
                                                                            std::string address) override {
    co_return co_await dev_->DialContext(std::move(ctx), "tcp", std::move(address));
  }

 private:
  std::shared_ptr<copse::wg::Device> dev_;
};

}  // namespace

std::shared_ptr<TunnelDialer> DeviceTunnel(std::shared_ptr<copse::wg::Device> dev) {
  if (!dev) return nullptr;
  return std::make_shared<DeviceDialer>(std::move(dev));
}

}  // namespace mailegress
