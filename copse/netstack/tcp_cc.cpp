#include "copse/netstack/tcp_cc.hpp"

#include <algorithm>

#include "copse/netstack/tcp_bbr.hpp"
#include "copse/netstack/tcp_cubic.hpp"

namespace copse::netstack {

const char* CcAlgorithmName(CcAlgorithm a) {
  switch (a) {
    case CcAlgorithm::Cubic: return "cubic";
    case CcAlgorithm::Bbr: return "bbr";
  }
  return "?";
}

std::optional<CcAlgorithm> ParseCcAlgorithm(std::string_view name) {
  if (name == "cubic") return CcAlgorithm::Cubic;
  if (name == "bbr") return CcAlgorithm::Bbr;
  return std::nullopt;
}

uint32_t SendQuantumFor(double pacing_rate, uint32_t mss) {
  return uint32_t(std::clamp(pacing_rate * std::chrono::duration<double>(kPacingInterval).count(), 2.0 * mss,
                             512.0 * 1024));
}

std::unique_ptr<CongestionControl> NewCongestionControl(CcAlgorithm a, const CcInit& init) {
  switch (a) {
    case CcAlgorithm::Bbr: return std::make_unique<Bbr>(init);
    case CcAlgorithm::Cubic: break;
  }
  return std::make_unique<CubicControl>(init, init.paced);
}

}  // namespace copse::netstack
