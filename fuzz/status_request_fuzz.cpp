// The status endpoint's request head: the end found in any bytes, and a
// parsed head that holds what the parser promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamarin/status_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = tamarin::status::HeadEnd(text);
  if (end != std::string_view::npos && (end > size || text[end - 1] != '\n')) std::abort();
  auto head = tamarin::status::ParseHead(end == std::string_view::npos ? text : text.substr(0, end));
  if (head && (head->method.empty() || head->path.empty() || head->path[0] != '/' ||
               head->path.find('?') != std::string::npos)) {
    std::abort();
  }
  return 0;
}
