/*
 * Checks that `proto::encode` writes each record's keys in a fixed order and leaves out empty
 * optional fields. It also checks that `appendJsonString` escapes strings the same way on its own
 * as inside records, and that `encodeLine` refuses a line longer than `MaxMessageSize`. Each test
 * builds its own values and shares no state with the others.
 */
#include <string>

#include <gtest/gtest.h>

#include "proto/json.h"

namespace {

using proto::encode;

// Keys "version", "token" and "mode" always appear. "subdomain", "host_header", "local_addr" and
// "client" appear only when they are non-empty.
TEST(EncodeTest, HandshakeRequestKeysInOrderAndEmptyOptionalsLeftOut) {
  proto::HandshakeRequest r;
  EXPECT_EQ(encode(r), R"({"version":0,"token":"","mode":""})");
  r = {1, "tok", "http", "myapp", "rewrite", "localhost:3000", "zc/1.0"};
  EXPECT_EQ(encode(r),
            R"({"version":1,"token":"tok","mode":"http","subdomain":"myapp",)"
            R"("host_header":"rewrite","local_addr":"localhost:3000","client":"zc/1.0"})");
  r = {};
  // INT64_MIN is spelled as -9223372036854775807LL - 1 because the literal 9223372036854775808
  // does not fit in a long long.
  r.Version = -9223372036854775807LL - 1;
  r.Client = "c";
  EXPECT_EQ(encode(r), R"({"version":-9223372036854775808,"token":"","mode":"","client":"c"})");
}

TEST(EncodeTest, HandshakeResponse) {
  proto::HandshakeResponse r;
  r.Error = "invalid token";
  EXPECT_EQ(encode(r), R"({"ok":false,"error":"invalid token"})");
  // The second field, the empty error, is left out of the output. A default response encodes to
  // just {"ok":false}.
  r = {true, "", "a.example.com", "https://a.example.com", "example.com", "a"};
  EXPECT_EQ(encode(r), R"({"ok":true,"hostname":"a.example.com","url":"https://a.example.com",)"
                       R"("server":"example.com","subdomain":"a"})");
  EXPECT_EQ(encode(proto::HandshakeResponse{}), R"({"ok":false})");
}

// The keys "m", "p", "s", "d" and "b" appear even when they hold zero or empty values. Only "e"
// depends on Err being non-empty.
TEST(EncodeTest, EventAlwaysCarriesItsFiveKeys) {
  proto::Event e;
  EXPECT_EQ(encode(e), R"({"m":"","p":"","s":0,"d":0,"b":0})");
  e = {"GET", "/x?y=1", 200, 12, 9223372036854775807LL, ""};
  EXPECT_EQ(encode(e), R"({"m":"GET","p":"/x?y=1","s":200,"d":12,"b":9223372036854775807})");
  e.Err = "boom";
  EXPECT_EQ(encode(e),
            R"({"m":"GET","p":"/x?y=1","s":200,"d":12,"b":9223372036854775807,"e":"boom"})");
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;  // the JSON string literal
  };
  const Case cases[] = {
      {"plain /'text'", R"("plain /'text'")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀\uFFFD", "\"é€😀\uFFFD\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82\xac\xe2\x82", R"("€\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string got;
    proto::appendJsonString(got, c.in);
    EXPECT_EQ(got, c.want) << "input " << testing::PrintToString(c.in);
    // The same escaping is used inside records.
    proto::Event e;
    e.Path = c.in;
    // The same expectation is wrapped in an Event's "p" field, so record encoding must call the
    // same escaper.
    EXPECT_EQ(encode(e), R"({"m":"","p":)" + c.want + R"(,"s":0,"d":0,"b":0})");
  }
}

TEST(EncodeTest, EncodeLineRefusesOversizedMessages) {
  proto::HandshakeRequest r;
  const auto base = encode(r).size();
  // Pads the token so that the encoded JSON is MaxMessageSize - 1 bytes and the line with its
  // newline is exactly MaxMessageSize.
  r.Token.assign(proto::MaxMessageSize - 1 - base, 'x');
  std::string line;
  ASSERT_EQ(encode(r).size(), proto::MaxMessageSize - 1);
  EXPECT_EQ(proto::encodeLine(r, line), "");
  EXPECT_EQ(line.size(), proto::MaxMessageSize);
  EXPECT_EQ(line.back(), '\n');

  // One more byte pushes the line over the limit. The error comes back and the output line is left
  // empty.
  r.Token += 'x';
  EXPECT_EQ(proto::encodeLine(r, line), "proto: message too large");
  EXPECT_TRUE(line.empty());

  // Escapes count with their encoded length.
  r.Token.assign((proto::MaxMessageSize - base) / 6 + 1, '<');
  EXPECT_EQ(proto::encodeLine(r, line), "proto: message too large");
}

}  // namespace
