/*
 * Normalizes a requested subdomain label and accepts it only if it has the shape of a DNS label
 * and is not one of a fixed set of reserved names. ValidateSubdomain trims and lower-cases first,
 * so the pattern check and the reserved check both see the final form.
 */
#include "proto/subdomain.h"

#include <string_view>
#include <unordered_set>

#include "common/text.h"

namespace proto {

namespace {

constexpr std::size_t kMaxLabelLength = 63;

// Same as the pattern ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$ over the whole text.
bool matchesLabelPattern(std::string_view s) {
  if (s.empty() || s.size() > kMaxLabelLength) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  // Inner characters may be '-', but both ends must be alphanumeric: "a-b" passes while "-ab" and
  // "ab-" fail, and a lone "-" fails because it is both ends.
  return alnum(s.front()) && alnum(s.back());
}

const std::unordered_set<std::string_view>& reservedSubdomains() {
  static const std::unordered_set<std::string_view> set = {
      "www",  "api",       "admin",  "relay",  "vexo",    "zedod",
      "acme", "localhost", "status", "health", "healthz",
  };
  return set;
}

}  // namespace

bool isReservedSubdomain(std::string_view label) {
  return reservedSubdomains().contains(label);
}

std::pair<std::string, std::string> ValidateSubdomain(std::string_view requested) {
  auto label = text::toLower(text::trimSpace(requested));
  if (label.empty()) return {"", "empty subdomain"};
  if (!matchesLabelPattern(label)) {
    return {"", "invalid subdomain " + text::quote(label) +
                    ": use 1-63 chars of a-z, 0-9 and '-', not starting or ending with '-'"};
  }
  if (isReservedSubdomain(label)) return {"", "subdomain " + text::quote(label) + " is reserved"};
  return {std::move(label), ""};
}

}  // namespace proto
