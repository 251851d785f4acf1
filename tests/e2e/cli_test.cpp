// The relay's command line as a user sees it: usage, version, parser failures, token
// gathering, validation, listener failures and the stop on SIGTERM.
#include "e2e/e2e_harness.h"

namespace e2e {
namespace {

// Compared byte for byte with stdout in the help and parser-failure tests, so any change to the
// relay's usage text must be copied here.
const std::string kUsage =
    "zedod \xE2\x80\x94 the relay half of vexo\n"
    "\n"
    "Run this on a public host. Point these DNS records at it:\n"
    "\n"
    "    tunnel.example.com.      A     <this host's IP>\n"
    "    *.tunnel.example.com.    A     <this host's IP>\n"
    "\n"
    "Usage:\n"
    "  vexod --token <shared-secret>\n"
    "\n"
    "Flags:\n"
    "  --domain <d>       base domain for tunnels (default tunnel.example.com)\n"
    "  --token <t>        client token; repeat the flag to allow several\n"
    "  --token-file <p>   read tokens from a file, one per line\n"
    "  --control-addr <a> address clients connect to (default :7000)\n"
    "  --http-addr <a>    public plaintext address (default :80)\n"
    "  --https-addr <a>   public TLS address (default :443; \"off\" to disable when\n"
    "                     a reverse proxy terminates TLS instead)\n"
    "  --tls <mode>       auto (ACME, default), files, or off\n"
    "  --tls-cert <p>     certificate for --tls=files, ideally a *.<domain> wildcard\n"
    "  --tls-key <p>      private key for --tls=files\n"
    "  --cert-dir <p>     ACME cache directory (default /var/lib/zedod/certs)\n"
    "  --email <e>        ACME contact address\n"
    "  --max-tunnels <n>  concurrent tunnel cap (default 256)\n"
    "  --allow-anonymous  run without a token (do not do this on the internet)\n"
    "  --public-scheme    http or https, when a reverse proxy terminates TLS\n"
    "  --log <level>      debug, info (default), warn, or error\n"
    "\n"
    "Environment:\n"
    "  ZEDOD_TOKEN, ZEDOD_DOMAIN, ZEDOD_EMAIL are used when the matching flag is absent.\n";

TEST(Cli, HelpPrintsUsageOnStdoutOnly) {
  // "--help --version" still prints the usage with exit code 0; the trace joins the first argument
  // and the count so that "--help" and "--help --version" can be told apart.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-help"}, {"--help", "--version"}}) {
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    auto r = runRelay(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, VersionPrintsOneLineWithoutReadingTheTokenFile) {
  // The last case puts a missing token file before --version; exit code 0 and an empty stderr show
  // the file is never opened.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--version"},
           {"-version"},
           {"--token-file", "/nonexistent/zedod/tokens", "--version"}}) {
    SCOPED_TRACE(args.back());
    auto r = runRelay(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "zedod 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// A parser failure prints the bare message, then the prefixed one, on stderr and the usage on
// stdout, with exit code 1.
TEST(Cli, ParserFailuresPrintTheMessageTwiceAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name flags with one dash whatever the user typed; "--version --bogus" shows an
  // earlier --version does not prevent the failure, and 18446744073709551616 is one past the
  // largest 64-bit unsigned value.
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--version", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"--token="}, "invalid value \"\" for flag -token: empty token"},
      {{"--max-tunnels", "ten"}, "invalid value \"ten\" for flag -max-tunnels: parse error"},
      {{"--max-tunnels", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -max-tunnels: value out of range"},
      {{"---token", "x"}, "bad flag syntax: ---token"},
      {{"--domain"}, "flag needs an argument: -domain"},
      {{"--allow-anonymous=maybe"},
       "invalid boolean value \"maybe\" for -allow-anonymous: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runRelay(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, c.message + "\nzedod: " + c.message + "\n");
  }
}

// Unlike parser failures, these print only the prefixed message and no usage.
TEST(Cli, FailuresBeforeStartPrintOnlyThePrefixedError) {
  TempDir dir;
  // Only comments, blank lines and whitespace-only lines, so no token is gathered.
  auto comments = dir.write("comments", "# nothing here\n\n   \n  # indented\n");
  const std::string missing = dir.file("missing");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  // An environment value of just commas and spaces ends the same way as giving no token at all.
  const Case cases[] = {
      {{},
       {},
       "no --token set: refusing to run an open relay (pass --allow-anonymous to override)"},
      // Only commas and spaces: no token gathered.
      {{},
       {{"ZEDOD_TOKEN", " , ,"}},
       "no --token set: refusing to run an open relay (pass --allow-anonymous to override)"},
      {{"--token-file", comments}, {}, "token file " + comments + " contains no tokens"},
      {{"--token-file", missing},
       {},
       "reading token file: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = runRelay(c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zedod: " + c.message + "\n");
  }
}

// Validation happens in the relay's configuration; the message reaches the user unchanged,
// before any record.
TEST(Cli, ValidationErrorsComeBeforeAnyRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A leading dot in --domain is rejected, as are unknown --tls and --public-scheme words and
  // files mode without both paths.
  const Case cases[] = {
      {{"--token", "t", "--tls", "sometimes"},
       "invalid --tls \"sometimes\": want auto, files or off"},
      {{"--token", "t", "--public-scheme", "ftp"},
       "invalid --public-scheme \"ftp\": want http or https"},
      {{"--token", "t", "--tls", "files"}, "--tls=files requires --tls-cert and --tls-key"},
      {{"--token", "t", "--domain", ".example.com"}, "invalid --domain \".example.com\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = runRelay(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zedod: " + c.message + "\n");
  }
}

// The number of merged tokens shows in the start record.
TEST(Cli, TokensAreMergedFromFlagsEnvironmentAndFile) {
  TempDir dir;
  // CRLF line ends, a blank line and an indented comment are skipped; "#" inside a token is kept
  // and spaces are trimmed, leaving three tokens: alpha, beta#not-a-comment and gamma.
  auto file = dir.write("tokens",
                        "# the team's tokens\r\nalpha\r\n\r\n  # indented comment\r\n"
                        "beta#not-a-comment\r\n   gamma   \n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int tokens;
  };
  // Traced counts: an environment of two pieces plus the file's three gives 5, one flag plus the
  // file gives 4, and a flag makes the environment ignored, giving 1.
  const Case cases[] = {
      {"two flags, duplicates counted", {"--token", "a", "--token", "a"}, {}, 2},
      {"environment pieces trimmed, empty ones dropped",
       {},
       {{"ZEDOD_TOKEN", " one , two,, three ,"}},
       3},
      {"flag wins over environment", {"--token", "a"}, {{"ZEDOD_TOKEN", "x,y,z"}}, 1},
      {"file after environment", {"--token-file", file}, {{"ZEDOD_TOKEN", "x,y"}}, 5},
      {"file after flags", {"-token", "a", "--token-file", file}, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay must come up and stop with exit code 0 before its records are checked.
    Relay relay(dir, c.args, c.env);
    ASSERT_TRUE(relay.up());
    EXPECT_EQ(relay.stop(), 0) << relay.err();
    auto err = relay.err();
    EXPECT_NE(err.find("msg=\"zedod starting\" version=0.1.0 domain=tunnel.example.com tokens=" +
                       std::to_string(c.tokens) + "\n"),
              std::string::npos)
        << err;
  }
}

// The token file's tokens are taken whole: "beta#not-a-comment" and the trimmed "gamma"
// are accepted, the carriage return is not part of "alpha".
TEST(Cli, TokenFileTokensAreAcceptedAsWritten) {
  TempDir dir;
  auto file = dir.write("tokens", "alpha\r\nbeta#not-a-comment\r\n   gamma   \n");
  Relay relay(dir, {"--token-file", file});
  ASSERT_TRUE(relay.up());
  // "alpha\r" fails because the carriage return is stripped from the file's line, and "beta" fails
  // because "#" does not start a comment.
  for (std::string tok : {"alpha", "beta#not-a-comment", "gamma", "alpha\r", "beta"}) {
    SCOPED_TRACE(tok);
    Conn c(relay.controlPort);
    ASSERT_TRUE(c.ok());
    // A raw carriage return cannot sit in a JSON string, so it is sent as the escape \r.
    std::string escaped = tok == "alpha\r" ? "alpha\\r" : tok;
    c.send(handshake(R"("version":1,"token":")" + escaped + R"(")"));
    auto line = c.readLine();
    ASSERT_TRUE(line);
    bool good = tok != "alpha\r" && tok != "beta";
    // Acceptance is read from "ok":true in the first reply line.
    EXPECT_EQ(line->find(R"("ok":true)") != std::string::npos, good) << *line;
  }
  EXPECT_EQ(relay.stop(), 0) << relay.err();
}

TEST(Cli, StartAndStopRecords) {
  TempDir dir;
  Relay relay(dir, {"--token", "t", "--domain", "relay.test"});
  ASSERT_TRUE(relay.up());
  EXPECT_EQ(relay.stop(), 0) << relay.err();
  auto recs = lines(relay.err());
  // At least five records: start, warning, control listener, http listener and stopped.
  ASSERT_GE(recs.size(), 5u) << relay.err();
  // The start record comes first, then the warning about plaintext control connections,
  // then the listener records.
  EXPECT_NE(recs[0].find("level=INFO msg=\"zedod starting\" version=0.1.0 domain=relay.test "
                         "tokens=1"),
            std::string::npos)
      << recs[0];
  // Each record begins with its time field; only the first is checked.
  EXPECT_EQ(recs[0].rfind("time=", 0), 0u) << recs[0];
  EXPECT_NE(recs[1].find("level=WARN msg=\"control connections are UNENCRYPTED (--tls=off); "
                         "tokens cross the network in the clear\""),
            std::string::npos)
      << recs[1];
  EXPECT_NE(recs[2].find("msg=\"control listener up\""), std::string::npos) << recs[2];
  const std::string all = relay.err();
  EXPECT_NE(all.find("level=INFO msg=\"control listener up\" addr=" + addr(relay.controlPort) +
                     " tls=false"),
            std::string::npos);
  EXPECT_NE(all.find("level=INFO msg=\"http listener up\" addr=" + addr(relay.httpPort)),
            std::string::npos);
  // No https listener record is expected in this run.
  EXPECT_EQ(all.find("https listener up"), std::string::npos);
  EXPECT_NE(recs.back().find("level=INFO msg=\"zedod stopped\""), std::string::npos) << recs.back();
  // Records go to stderr only; stdout stays empty.
  EXPECT_EQ(relay.proc->out(), "");
}

// A port held by a listening socket of the test.
class BusyPort {
 public:
  // Binding loopback port 0 lets the kernel pick a free port, read back with getsockname; the
  // listening socket keeps that port taken until the destructor closes it.
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// The control listener's bind failure ends the run before any listener record and with no stopped
// record; the last line names the address and the system's reason.
TEST(Cli, BusyControlPortFailsBeforeAnyListenerRecord) {
  BusyPort busy;
  auto r = runRelay({"--token", "t", "--tls", "off", "--control-addr", addr(busy.port),
                     "--http-addr", addr(freePort())});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("control listener up"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("http listener up"), std::string::npos) << r.err;
  auto ls = lines(r.err);
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls.back().rfind("zedod: control listener: listen tcp " + addr(busy.port), 0), 0u)
      << ls.back();
  EXPECT_NE(ls.back().find("address already in use"), std::string::npos) << ls.back();
  EXPECT_EQ(r.err.find("zedod stopped"), std::string::npos);
}

// Here both "listener up" records are expected even though the http port is taken, so the http
// record alone does not show the bind worked; the last line carries the http listener's failure.
TEST(Cli, BusyHttpPortFailsAfterTheListenerRecords) {
  BusyPort busy;
  auto r = runRelay({"--token", "t", "--tls", "off", "--control-addr", addr(freePort()),
                     "--http-addr", addr(busy.port)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("msg=\"control listener up\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msg=\"http listener up\""), std::string::npos) << r.err;
  auto ls = lines(r.err);
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls.back().rfind("zedod: http listener: ", 0), 0u) << ls.back();
  EXPECT_NE(ls.back().find("address already in use"), std::string::npos) << ls.back();
  EXPECT_EQ(r.err.find("zedod stopped"), std::string::npos);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Level words are lower-cased; unknown words (and padded ones) mean INFO without a message.
TEST(Cli, LogLevelWordsSetTheThreshold) {
  // Expected results: WARNING, Warn and error hide the start record; verbose and a padded debug
  // are unknown and fall back to INFO.
  struct Case {
    std::string word;
    bool info;
  };
  TempDir dir;
  for (const auto& c : {Case{"WARNING", false}, Case{"Warn", false}, Case{"error", false},
                        Case{"verbose", true}, Case{" debug", true}}) {
    SCOPED_TRACE(c.word);
    Relay relay(dir, {"--token", "t", "--log", c.word});
    // The HTTP port accepting shows the relay is fully up even when INFO is filtered.
    ASSERT_TRUE(waitUntil([&] { return Conn(relay.httpPort, 1s).ok(); }));
    EXPECT_EQ(relay.stop(), 0) << relay.err();
    auto err = relay.err();
    EXPECT_EQ(err.find("zedod starting") != std::string::npos, c.info) << err;
    // The plaintext warning shows at every threshold except error.
    EXPECT_EQ(err.find("UNENCRYPTED") != std::string::npos, c.word != "error") << err;
    // No case reaches the debug level, the padded " debug" included.
    EXPECT_EQ(err.find("level=DEBUG"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace e2e
