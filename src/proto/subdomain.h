// The rule a requested subdomain must satisfy.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace proto {

// Trims Unicode white space, lower-cases (simple mapping) and checks the label against
// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$ and the reserved labels. Returns (label, "") or
// ("", error text).
std::pair<std::string, std::string> ValidateSubdomain(std::string_view requested);

// True for the labels the relay keeps for itself.
bool isReservedSubdomain(std::string_view label);

}  // namespace proto
