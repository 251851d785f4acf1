/*
 * Checks `proto::ValidateSubdomain`, which turns raw user input into a DNS label or an error, and
 * `proto::isReservedSubdomain`. Surrounding Unicode whitespace is trimmed and the text is
 * lower-cased, including non-ASCII letters, before the character and length rules and the reserved
 * list are applied. On any error the returned label is empty.
 */
#include "proto/subdomain.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The fixed suffix of the "invalid subdomain" message. `invalid` wraps an already quoted input
// with it.
const std::string kInvalidTail =
    ": use 1-63 chars of a-z, 0-9 and '-', not starting or ending with '-'";

std::string invalid(const std::string& quoted) {
  return "invalid subdomain " + quoted + kInvalidTail;
}

TEST(ValidateSubdomainTest, Table) {
  struct Case {
    std::string in;
    std::string label;
    std::string err;
  };
  const std::string l63(63, 'a'), l64(64, 'a');
  const Case cases[] = {
      {"myapp", "myapp", ""},
      {"  MyApp ", "myapp", ""},
      {"\t\u00a0demo\u3000\n", "demo", ""},
      {"a", "a", ""},
      {"7", "7", ""},
      {"a-b", "a-b", ""},
      {"a--b", "a--b", ""},
      {"0day-2", "0day-2", ""},
      {"\u212Aelvin", "kelvin", ""},  // the Kelvin sign lower-cases to k
      {l63, l63, ""},
      {l64, "", invalid("\"" + l64 + "\"")},
      {"", "", "empty subdomain"},
      {" \t\r\n\u2003", "", "empty subdomain"},
      {"-a", "", invalid("\"-a\"")},
      {"a-", "", invalid("\"a-\"")},
      {"-", "", invalid("\"-\"")},
      {"a_b", "", invalid("\"a_b\"")},
      {"a.b", "", invalid("\"a.b\"")},
      {"a b", "", invalid("\"a b\"")},
      {"a\nb", "", invalid("\"a\\nb\"")},
      {"café", "", invalid("\"café\"")},
      {"ÄPP", "", invalid("\"äpp\"")},
      {"a\xff", "", invalid("\"a\\xff\"")},
      {"WWW", "", "subdomain \"www\" is reserved"},
      {" Localhost ", "", "subdomain \"localhost\" is reserved"},
      {"wwww", "wwww", ""},
      {"healthz", "", "subdomain \"healthz\" is reserved"},
  };
  for (const auto& c : cases) {
    auto [label, err] = proto::ValidateSubdomain(c.in);
    EXPECT_EQ(label, c.label) << testing::PrintToString(c.in);
    EXPECT_EQ(err, c.err) << testing::PrintToString(c.in);
  }
}

// Every listed reserved name is refused with its own message. Near-misses such as a prefix, a
// plural or an added hyphen are not reserved.
TEST(ValidateSubdomainTest, EveryReservedLabelIsRefused) {
  for (const char* r : {"www", "api", "admin", "relay", "vexo", "zedod", "acme", "localhost",
                        "status", "health", "healthz"}) {
    EXPECT_TRUE(proto::isReservedSubdomain(r)) << r;
    auto [label, err] = proto::ValidateSubdomain(r);
    EXPECT_EQ(label, "");
    EXPECT_EQ(err, std::string("subdomain \"") + r + "\" is reserved");
  }
  for (const char* ok : {"ww", "apis", "relays", "health-z", "stat"}) {
    EXPECT_FALSE(proto::isReservedSubdomain(ok)) << ok;
  }
}

}  // namespace
