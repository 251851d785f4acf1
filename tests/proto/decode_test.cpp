/*
 * Checks proto::decode, which parses one JSON line into a HandshakeRequest, HandshakeResponse or
 * Event and returns an empty string on success or the exact error text otherwise. The tables cover
 * key matching regardless of case, duplicate and null keys, values skipped under unknown keys,
 * string escapes and invalid UTF-8, int64 bounds, type mismatches, malformed syntax and the
 * nesting limit. Further tests check that null and failed decodes leave the target record
 * untouched and that proto::encode output decodes back to an equal record.
 */
#include <string>

#include <gtest/gtest.h>

#include "proto/json.h"

namespace {

using proto::decode;
using proto::Event;
using proto::HandshakeRequest;
using proto::HandshakeResponse;

// Fills only the four leading fields; the rest stay default, which is what the cases that leave
// those keys out compare against.
HandshakeRequest req(int64_t version, std::string token = "", std::string mode = "",
                     std::string subdomain = "") {
  HandshakeRequest r;
  r.Version = version;
  r.Token = std::move(token);
  r.Mode = std::move(mode);
  r.Subdomain = std::move(subdomain);
  return r;
}

// want is the record expected after decoding into a default one; failing cases expect {} because
// nothing may be written.
struct RequestCase {
  std::string line;
  std::string err;  // exact error text, "" for success
  HandshakeRequest want;
};

TEST(DecodeTest, HandshakeRequestRules) {
  // The field order here follows the first case's keys: version, token, mode, subdomain,
  // host_header, local_addr, client.
  HandshakeRequest full{1, "t", "http", "s", "h", "l", "c"};
  // Among the successes, keys match regardless of case, a later duplicate replaces an earlier
  // value ("version":3 then "Version":2 gives 2) while a later null keeps it, values under unknown
  // keys are skipped even when they contain known names, and an invalid UTF-8 byte becomes U+FFFD.
  // A number refused by an int64 field is quoted in the message, one refused by a string field is
  // not, and with several mismatches the first in the text is named.
  const RequestCase cases[] = {
      {R"({"version":1,"token":"t","mode":"http","subdomain":"s","host_header":"h",)"
       R"("local_addr":"l","client":"c"})",
       "", full},
      {R"({"VERSION":1,"Token":"t","MODE":"http","SubDomain":"s","HOST_HEADER":"h",)"
       R"("Local_Addr":"l","CLIENT":"c"})",
       "", full},
      // Unicode simple folding: the Kelvin sign matches k, long s matches s.
      {"{\"to\u212Aen\":\"t\",\"\u017Fubdomain\":\"s\"}", "", req(0, "t", "", "s")},
      {"{}", "", {}},
      {" \t{ \"version\" : 1 }\r\n", "", req(1)},
      {R"({"version":1,"version":2})", "", req(2)},
      {R"({"version":3,"Version":2})", "", req(2)},
      {R"({"version":1,"version":null})", "", req(1)},
      {R"({"x":{"version":5,"token":[1]},"y":[1,{"a":null}],"version":1,"z":"q"})", "", req(1)},
      {R"({"version":null,"token":null})", "", {}},
      {R"({"version":-0})", "", req(0)},
      {R"({"version":9223372036854775807})", "", req(9223372036854775807LL)},
      {R"({"version":-9223372036854775808})", "", req(-9223372036854775807LL - 1)},
      {R"({"token":"a\"b\\c\/\u00e9\ud83d\ude00\n"})", "", req(0, "a\"b\\c/é😀\n")},
      {"{\"token\":\"a\xff"
       "b\"}",
       "", req(0, "a\uFFFDb")},
      // Lone UTF-16 surrogate escapes stand for U+FFFD; pairs combine.
      {R"({"token":"\ud800"})", "", req(0, "\uFFFD")},
      {R"({"token":"a\udc00\ud83d\ude00\ud800\ud800\udc00\ud800\u0041"})", "",
       req(0, "a\uFFFD😀\uFFFD\U00010000\uFFFDA")},
      {"null", "", {}},
      // Type mismatches.
      {R"({"version":"1"})", "json: cannot unmarshal string into field version of type int64", {}},
      {R"({"version":1.0})",
       "json: cannot unmarshal number 1.0 into field version of type int64",
       {}},
      {R"({"version":1e2})",
       "json: cannot unmarshal number 1e2 into field version of type int64",
       {}},
      {R"({"version":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field version of type int64",
       {}},
      {R"({"version":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field version of type int64",
       {}},
      {R"({"version":true})", "json: cannot unmarshal bool into field version of type int64", {}},
      {R"({"version":{}})", "json: cannot unmarshal object into field version of type int64", {}},
      {R"({"token":5})", "json: cannot unmarshal number into field token of type string", {}},
      {R"({"token":["a"]})", "json: cannot unmarshal array into field token of type string", {}},
      {R"({"token":1,"version":"x"})",
       "json: cannot unmarshal number into field token of type string",
       {}},
      {"[]", "json: cannot unmarshal array into value of type proto.HandshakeRequest", {}},
      {R"("x")", "json: cannot unmarshal string into value of type proto.HandshakeRequest", {}},
      {"1", "json: cannot unmarshal number into value of type proto.HandshakeRequest", {}},
      {"true", "json: cannot unmarshal bool into value of type proto.HandshakeRequest", {}},
      // Malformed input.
      {"", "unexpected end of JSON input", {}},
      {"\n", "unexpected end of JSON input", {}},
      {R"({"version":1)", "unexpected end of JSON input", {}},
      {R"({"token":"abc)", "unexpected end of JSON input", {}},
      {R"({"version":1} x)", "invalid character 'x' after top-level value", {}},
      {R"({"version":1}{})", "invalid character '{' after top-level value", {}},
      {R"({"version":"x"} y)", "invalid character 'y' after top-level value", {}},
      {R"({"version":1,})", "invalid character '}' looking for beginning of object key string", {}},
      {R"({version:1})", "invalid character 'v' looking for beginning of object key string", {}},
      {R"({"version" 1})", "invalid character '1' after object key", {}},
      {R"({"version":1 "token":""})", "invalid character '\"' after object key:value pair", {}},
      {R"({"x":[1 2]})", "invalid character '2' after array element", {}},
      {R"({"x":[1,]})", "invalid character ']' looking for beginning of value", {}},
      {R"({"version":})", "invalid character '}' looking for beginning of value", {}},
      {R"({"version":tru})", "invalid character '}' in literal true (expecting 'e')", {}},
      {R"({"version":nul})", "invalid character '}' in literal null (expecting 'l')", {}},
      {R"({"token":"a\qb"})", "invalid character 'q' in string escape code", {}},
      {R"({"token":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape", {}},
      {"{\"token\":\"a\x01\"}", "invalid character '\\x01' in string literal", {}},
      {R"({"version":-})", "invalid character '}' in numeric literal", {}},
      {R"({"version":1.})", "invalid character '}' after decimal point in numeric literal", {}},
      {R"({"version":1e+})", "invalid character '}' in exponent of numeric literal", {}},
      {R"({"version":01})", "invalid character '1' after object key:value pair", {}},
      {"'x'", "invalid character '\\'' looking for beginning of value", {}},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth",
       {}},
  };
  // Each case starts from a fresh default record, so comparing with want also shows that a failing
  // line, even {"version":1} x with a valid value before the garbage, wrote nothing.
  for (const auto& c : cases) {
    // The trace is cut to 200 characters because the depth case is 20002 characters long.
    SCOPED_TRACE(c.line.size() > 200 ? c.line.substr(0, 200) : c.line);
    HandshakeRequest got;
    EXPECT_EQ(decode(c.line, got), c.err);
    EXPECT_EQ(got, c.want);
  }
}

// The outer object plus 9999 arrays make 10000 levels, which is accepted, while the 10001 arrays
// in the table are refused; the limit holds even inside a value that is only skipped.
TEST(DecodeTest, DeepButAllowedNestingInIgnoredKeysIsAccepted) {
  std::string line =
      R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + R"(,"version":1})";
  HandshakeRequest got;
  EXPECT_EQ(decode(line, got), "");
  EXPECT_EQ(got.Version, 1);
}

TEST(DecodeTest, NullAndFailuresLeaveTheRecordAsItWas) {
  const HandshakeRequest before{7, "tok", "http", "sub", "h", "l", "c"};
  // A top-level null, with or without surrounding whitespace, and null field values all succeed
  // while every field keeps its value from before.
  for (std::string line : {"null", " null\r\n", R"({"version":null,"token":null})"}) {
    HandshakeRequest r = before;
    EXPECT_EQ(decode(line, r), "") << line;
    EXPECT_EQ(r, before) << line;
  }
  // The first line has a valid version ahead of the bad token, yet version stays 7, so decoding
  // does not write partially.
  for (std::string line : {R"({"version":2,"token":1})", R"({"version":2} x)", "", "[1]"}) {
    HandshakeRequest r = before;
    EXPECT_NE(decode(line, r), "") << line;
    EXPECT_EQ(r, before) << line;
  }
}

TEST(DecodeTest, HandshakeResponseRules) {
  HandshakeResponse r;
  // Upper-case "OK" here and lower-case "ok" below reach the same bool field, which refuses both a
  // string and a number.
  EXPECT_EQ(decode(R"({"OK":true,"Error":"e","hostname":"h","URL":"u","server":"s",)"
                   R"("subdomain":"d"})",
                   r),
            "");
  EXPECT_EQ(r, (HandshakeResponse{true, "e", "h", "u", "s", "d"}));
  EXPECT_EQ(decode(R"({"ok":"true"})", r),
            "json: cannot unmarshal string into field ok of type bool");
  EXPECT_EQ(decode(R"({"ok":1})", r), "json: cannot unmarshal number into field ok of type bool");
  EXPECT_EQ(decode(R"({"error":false})", r),
            "json: cannot unmarshal bool into field error of type string");
  EXPECT_EQ(decode("[true]", r),
            "json: cannot unmarshal array into value of type proto.HandshakeResponse");
}

TEST(DecodeTest, EventRules) {
  Event e;
  EXPECT_EQ(decode(R"({"m":"GET","P":"/x","s":200,"d":5,"B":10,"e":"oops"})", e), "");
  EXPECT_EQ(e, (Event{"GET", "/x", 200, 5, 10, "oops"}));
  EXPECT_EQ(decode(R"({"s":"200"})", e),
            "json: cannot unmarshal string into field s of type int64");
  // A fractional number in an int64 field is quoted in the message, as 0.5 is here.
  EXPECT_EQ(decode(R"({"d":0.5})", e),
            "json: cannot unmarshal number 0.5 into field d of type int64");
}

TEST(DecodeTest, EncodedRecordsDecodeToThemselves) {
  // The strings hold quotes, <, &, >, U+2028, a newline and control bytes, so whatever escaping
  // encode applies must come back exactly through decode.
  const HandshakeRequest r{1, "t\"<&>\u2028", "http", "a", "\n", "[::1]:80", "\x01\x7f"};
  HandshakeRequest r2;
  ASSERT_EQ(decode(proto::encode(r), r2), "");
  EXPECT_EQ(r2, r);
  const HandshakeResponse s{true, "e", "h", "u", "s", "d"};
  HandshakeResponse s2;
  ASSERT_EQ(decode(proto::encode(s), s2), "");
  EXPECT_EQ(s2, s);
  // The Event covers a negative and a zero integer and U+2029 inside a string.
  const Event e{"GET", "/\u2029", -1, 0, 1, "x"};
  Event e2;
  ASSERT_EQ(decode(proto::encode(e), e2), "");
  EXPECT_EQ(e2, e);
}

}  // namespace
