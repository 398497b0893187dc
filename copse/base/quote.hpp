// Text in double quotes with special characters escaped (`"`, `\`, \n, \r, \t,
// other control bytes as \xNN), as messages quote outside text: a quoted
// value can never break the log line it ends up in.
#pragma once

#include <string>
#include <string_view>

namespace copse {

std::string Quote(std::string_view s);

}  // namespace copse
