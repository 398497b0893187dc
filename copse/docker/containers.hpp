// The engine's container list turned into the report's Container records.
#pragma once

#include <string_view>
#include <vector>

#include "copse/base/result.hpp"
#include "copse/model/model.hpp"

namespace copse::docker {

// Reads the body of GET /containers/json (a JSON array of container objects;
// only the first JSON value counts) and shapes
// each container: the ID cut to 12 characters, the first name without one
// leading "/", ports without repeats of the same private/public/type (the
// engine lists a published port once per host address), networks that have
// an address. Ports and Networks are always present. Sorted by name.
Result<std::vector<model::Container>> DecodeContainers(std::string_view body);

}  // namespace copse::docker
