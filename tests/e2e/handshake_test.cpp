// Control connections over raw sockets: every handshake path the relay knows, what the client
// receives and what the relay logs.
#include <regex>
#include <set>

#include "e2e/e2e_harness.h"

namespace e2e {
namespace {

// A relay with one token; each test reads its records.
class Handshake : public ::testing::Test {
 protected:
  // Starts a relay on fresh loopback ports with the given flags (one token, "secret", by default)
  // and waits until its HTTP port accepts; the ASSERT only returns from this helper, so callers
  // carry on with `relay_` set.
  void start(std::vector<std::string> extra = {"--token", "secret"}) {
    relay_ = std::make_unique<Relay>(dir_, extra);
    ASSERT_TRUE(relay_->up());
  }
  // Sends one handshake line and returns the first reply line ("" when none came).
  std::string ask(Conn& c, const std::string& fields) {
    // The send result is not checked; a closed or silent relay shows up instead as `readLine`
    // giving nullopt after the 10 s receive time-out, which is mapped to "".
    EXPECT_TRUE(c.ok());
    c.send(handshake(fields));
    return c.readLine().value_or("");
  }
  // The local address of a raw connection, as the relay writes it after remote=.
  static std::string remoteOf(const std::string& record) {
    std::smatch m;
    if (std::regex_search(record, m, std::regex("remote=(\\S+)"))) return m[1];
    return {};
  }
  // Rereads the relay's whole stderr file on each call and returns the earliest line holding
  // `needle`, so with repeated records the first one wins.
  std::string recordWith(const std::string& needle) {
    for (auto& l : lines(relay_->err())) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }

  TempDir dir_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(Handshake, RefusalsNameTheFirstFailingCheck) {
  start();
  struct Case {
    std::string fields;
    std::string error;
  };
  // The cases pin the order of checks: version first (a missing version counts as v0, and v2 with
  // a bad token still reports the version), then token (an empty one included), then mode, with
  // the subdomain tested last.
  const Case cases[] = {
      {R"("token":"secret")", "protocol version mismatch: relay speaks v1, client speaks v0"},
      {R"("version":2,"token":"nope","mode":"tcp")",
       "protocol version mismatch: relay speaks v1, client speaks v2"},
      // The token is tested before the subdomain.
      {R"("version":1,"token":"nope","subdomain":"-bad-")", "invalid token"},
      {R"("version":1,"token":"","mode":"HTTP")", "invalid token"},
      {R"("version":1,"token":"secret","mode":"HTTP")",
       R"(mode \"HTTP\" is not supported by this relay)"},
      {R"("version":1,"token":"secret","mode":"tcp","subdomain":"-bad-")",
       R"(mode \"tcp\" is not supported by this relay)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    Conn conn(relay_->controlPort);
    // Each case gets `"client":"probe"` appended, and the reply must match byte for byte,
    // including the escaped quotes inside the error text.
    EXPECT_EQ(ask(conn, c.fields + R"(,"client":"probe")"),
              R"({"ok":false,"error":")" + c.error + R"("})");
    // After every refusal the relay must close the connection; `waitClosed` is true only on EOF or
    // reset before the time-out.
    EXPECT_TRUE(conn.waitClosed());
  }
  // Waiting for the v2 refusal record gives the log time to hold the earlier refusals before it is
  // read; the first "invalid token" record found is the one from the third case.
  ASSERT_TRUE(relay_->waitErr("client speaks v2"));
  auto rec = recordWith("err=\"invalid token\"");
  ASSERT_FALSE(rec.empty()) << relay_->err();
  // remote comes first, then the record's own keys.
  EXPECT_TRUE(std::regex_search(
      rec, std::regex(R"(level=INFO msg="handshake rejected" remote=127\.0\.0\.1:\d+ )"
                      R"(err="invalid token" client=probe$)")))
      << rec;
  // No refused handshake may register a tunnel.
  EXPECT_EQ(relay_->err().find("tunnel open"), std::string::npos);
}

TEST_F(Handshake, SubdomainIsGrantedLowerCaseThenTakenThenFreed) {
  start();
  auto first = std::make_unique<Conn>(relay_->controlPort);
  // The subdomain "  MyApp " comes back trimmed and lower-cased as "myapp", an empty mode is
  // accepted, and the URL carries the HTTP port because it is not a default one.
  EXPECT_EQ(ask(*first, R"("version":1,"token":"secret","mode":"","subdomain":"  MyApp ",)"
                        R"("local_addr":"127.0.0.1:3000","client":"raw")"),
            R"({"ok":true,"hostname":"myapp.tunnel.example.com","url":"http://)"
            R"(myapp.tunnel.example.com:)" +
                std::to_string(relay_->httpPort) +
                R"(","server":"tunnel.example.com","subdomain":"myapp"})");
  ASSERT_TRUE(relay_->waitErr("tunnel open"));
  auto open = recordWith("tunnel open");
  EXPECT_TRUE(std::regex_search(
      open, std::regex(R"(msg="tunnel open" remote=127\.0\.0\.1:\d+ )"
                       R"(hostname=myapp\.tunnel\.example\.com local=127\.0\.0\.1:3000 )"
                       R"(client=raw total=1$)")))
      << open;

  {
    // Scoped so the second connection is closed before the first is released, keeping the later
    // "tunnel closed" record tied to the first connection.
    Conn second(relay_->controlPort);
    EXPECT_EQ(ask(second, R"("version":1,"token":"secret","subdomain":"myapp")"),
              R"({"ok":false,"error":"subdomain \"myapp\" is already in use"})");
    EXPECT_TRUE(second.waitClosed());
  }

  // Closing the control connection ends the tunnel with a summary record from the same
  // remote, and frees the name.
  first.reset();
  ASSERT_TRUE(relay_->waitErr("tunnel closed"));
  auto closed = recordWith("tunnel closed");
  EXPECT_TRUE(std::regex_search(
      closed, std::regex(R"(msg="tunnel closed" remote=127\.0\.0\.1:\d+ )"
                         R"(hostname=myapp\.tunnel\.example\.com requests=0 uptime=\d+s$)")))
      << closed;
  // Both records must name the same client address, proving the close belongs to the connection
  // that opened the tunnel.
  EXPECT_EQ(remoteOf(closed), remoteOf(open));
  Conn third(relay_->controlPort);
  EXPECT_NE(ask(third, R"("version":1,"token":"secret","subdomain":"myapp")").find(R"("ok":true)"),
            std::string::npos);
}

TEST_F(Handshake, GeneratedLabelsUseTheLabelAlphabet) {
  start();
  // The connections are kept open so all four tunnels exist at once and no label can be handed out
  // twice.
  std::vector<std::unique_ptr<Conn>> conns;
  std::set<std::string> labels;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Conn>(relay_->controlPort));
    auto reply = ask(*conns.back(), R"("version":1,"token":"secret")");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        reply, m,
        std::regex(R"re(\{"ok":true,"hostname":"([a-z0-9]+)\.tunnel\.example\.com",.*)re"
                   R"re("subdomain":"([a-z0-9]+)"\})re")))
        << reply;
    EXPECT_EQ(m[1], m[2]);
    // Eight characters from a-z and 2-9 without l, o, 0 and 1, and the hostname label must equal
    // the subdomain field.
    EXPECT_TRUE(std::regex_match(std::string(m[2]), std::regex("[a-km-np-z2-9]{8}"))) << m[2];
    labels.insert(m[2]);
  }
  EXPECT_EQ(labels.size(), 4u);
}

TEST_F(Handshake, AnonymousWithoutTokensAcceptsAnyToken) {
  // With no token configured, anonymous mode accepts the empty token as well as any other value.
  start({"--allow-anonymous"});
  for (std::string tok : {"", "anything"}) {
    Conn c(relay_->controlPort);
    EXPECT_NE(ask(c, R"("version":1,"token":")" + tok + "\"").find(R"("ok":true)"),
              std::string::npos)
        << tok;
  }
}

TEST_F(Handshake, AnonymousWithATokenStillRequiresIt) {
  start({"--allow-anonymous", "--token", "secret"});
  struct Case {
    std::string token;
    bool ok;
  };
  // Once a token is set, anonymous mode no longer lets an empty or wrong token through.
  for (const auto& c : {Case{"", false}, Case{"other", false}, Case{"secret", true}}) {
    Conn conn(relay_->controlPort);
    auto reply = ask(conn, R"("version":1,"token":")" + c.token + "\"");
    if (c.ok) {
      EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, R"({"ok":false,"error":"invalid token"})");
    }
  }
}

TEST_F(Handshake, AtCapacityTheOkReplyIsFollowedByARefusal) {
  start({"--token", "secret", "--max-tunnels", "1"});
  Conn first(relay_->controlPort);
  ASSERT_NE(ask(first, R"("version":1,"token":"secret","subdomain":"one")").find(R"("ok":true)"),
            std::string::npos);
  ASSERT_TRUE(relay_->waitErr("tunnel open"));

  Conn second(relay_->controlPort);
  // The relay sends the full OK reply for "two" and only then a capacity refusal on the same
  // connection, so a client has to read past the first line.
  EXPECT_EQ(ask(second, R"("version":1,"token":"secret","subdomain":"two")"),
            R"({"ok":true,"hostname":"two.tunnel.example.com","url":"http://)"
            R"(two.tunnel.example.com:)" +
                std::to_string(relay_->httpPort) +
                R"(","server":"tunnel.example.com","subdomain":"two"})");
  EXPECT_EQ(second.readLine().value_or(""), R"({"ok":false,"error":"relay is at capacity"})");
  EXPECT_TRUE(second.waitClosed());
  // The refused second tunnel leaves no open record and its hostname never appears in the log.
  EXPECT_EQ(countOf(relay_->err(), "tunnel open"), 1);
  EXPECT_EQ(relay_->err().find("two.tunnel.example.com"), std::string::npos);
}

TEST_F(Handshake, MalformedLineClosesTheConnection) {
  // DEBUG level is needed for the read-failure record to be written at all.
  start({"--token", "secret", "--log", "DEBUG"});
  // Covers input that is not JSON, a JSON object cut off by the newline, and valid JSON that is
  // not an object; each must get no reply bytes before EOF.
  for (std::string bad : {"not json\n", "{\"version\":1,\n", "[1,2]\n"}) {
    SCOPED_TRACE(bad);
    Conn c(relay_->controlPort);
    c.send(bad);
    bool eof = false;
    EXPECT_EQ(c.readAll(&eof), "");
    EXPECT_TRUE(eof);
  }
  ASSERT_TRUE(relay_->waitErr("handshake read failed"));
  auto rec = recordWith("handshake read failed");
  EXPECT_TRUE(std::regex_search(
      rec, std::regex(R"(level=DEBUG msg="handshake read failed" remote=127\.0\.0\.1:\d+ err=)")))
      << rec;
  EXPECT_EQ(relay_->err().find("handshake rejected"), std::string::npos);
}

TEST_F(Handshake, ReadFailuresAreNotLoggedAtInfo) {
  // Default log level, so the DEBUG read-failure record must be absent.
  start();
  {
    Conn c(relay_->controlPort);
    c.send("not json\n");
    EXPECT_TRUE(c.waitClosed());
  }
  // A refusal afterwards proves the relay has handled the earlier connection's records.
  Conn probe(relay_->controlPort);
  EXPECT_EQ(ask(probe, R"("version":1,"token":"x")"), R"({"ok":false,"error":"invalid token"})");
  ASSERT_TRUE(relay_->waitErr("handshake rejected"));
  EXPECT_EQ(relay_->err().find("handshake read failed"), std::string::npos);
}

// The handshake window: a connection that sends nothing is closed after 15 seconds.
TEST_F(Handshake, SlowSilentConnectionIsClosedAfterTheWindow) {
  start({"--token", "secret", "--log", "debug"});
  auto begin = Clock::now();
  // The 30 s receive time-out is longer than the relay's window, so `readAll` ends on the relay's
  // close rather than on its own time-out.
  Conn c(relay_->controlPort, 30s);
  ASSERT_TRUE(c.ok());
  bool eof = false;
  EXPECT_EQ(c.readAll(&eof), "");
  auto took = Clock::now() - begin;
  EXPECT_TRUE(eof);
  // 14–25 s brackets the 15 s window with slack for start-up and scheduling while staying below
  // the 30 s time-out.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s);
  EXPECT_TRUE(relay_->waitErr("handshake read failed"));
}

}  // namespace
}  // namespace e2e
