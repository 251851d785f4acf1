/*
 * Table tests for the text helpers: quoting with escapes, duration formatting, HTML escaping,
 * host:port splitting, and Unicode-aware trimming and lower-casing.
 */
#include "common/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},     // printable non-ASCII stays
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator is not printable
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character (format)
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence: byte by byte
  };
  // The input is streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, Table) {
  EXPECT_EQ(text::formatDuration(0s), "0s");
  // Fractions are truncated, not rounded: 999ms gives 0s and 59900ms gives 59s; once hours appear,
  // zero minutes and seconds are still written, as 3600s gives 1h0m0s.
  EXPECT_EQ(text::formatDuration(999ms), "0s");
  EXPECT_EQ(text::formatDuration(45s), "45s");
  EXPECT_EQ(text::formatDuration(185s), "3m5s");
  EXPECT_EQ(text::formatDuration(3600s), "1h0m0s");
  EXPECT_EQ(text::formatDuration(26h + 9s), "26h0m9s");
  EXPECT_EQ(text::formatDuration(59900ms), "59s");
}

TEST(HtmlEscape, FiveCharacters) {
  // Both quote kinds become numeric references, &#34; and &#39;, not named entities.
  EXPECT_EQ(text::htmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(SplitHostPort, Table) {
  // A host with colons needs brackets to carry a port; an empty host or an empty port is still
  // accepted.
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"a:80", true, "a", "80"}, {":80", true, "", "80"},
      {"a:", true, "a", ""},     {"[::1]:443", true, "::1", "443"},
      {"::1", false, "", ""},    {"[::1]", false, "", ""},
      {"a", false, "", ""},      {"", false, "", ""},
      {"a:b:c", false, "", ""},  {"[::1]x:1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = text::splitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
}

TEST(Unicode, TrimAndLower) {
  // Multi-byte space is trimmed like ASCII whitespace, while an invalid byte between spaces is
  // kept.
  EXPECT_EQ(text::trimSpace("\xe3\x80\x80 x y\t\n"), "x y");
  EXPECT_EQ(text::trimSpace(" \xff "), "\xff");
  EXPECT_EQ(text::toLower("MyApp"), "myapp");
  EXPECT_EQ(text::toLower("\xe2\x84\xaa"), "k");  // Kelvin sign
  // Multi-byte capitals and ASCII capitals are lowered in the same string.
  EXPECT_EQ(text::toLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
}
