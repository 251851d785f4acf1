// zedod: start-up only. Flags, environment, token file, logger, signals; the relay itself
// lives in src/relay.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/text.h"
#include "flag/flag.h"
#include "log/log.h"
#include "relay/server.h"

#ifndef ZEDOD_VERSION
// Used only when the build does not define ZEDOD_VERSION.
#define ZEDOD_VERSION "0.1.0"
#endif

namespace {

constexpr const char* kVersion = ZEDOD_VERSION;

// The repeatable --token flag.
class tokenList final : public flag::Value {
 public:
  // An empty value is rejected with an error message. Each occurrence appends in order, so
  // `--token a --token b` yields two entries; duplicates are kept.
  std::string set(std::string_view v) override {
    if (v.empty()) return "empty token";
    items.emplace_back(v);
    return {};
  }
  // Joins the tokens with commas; for example, {"a","b"} gives "a,b".
  std::string str() const override {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      out += items[i];
    }
    return out;
  }
  std::vector<std::string> items;
};

std::string usageText() {
  const std::string d = relay::kDefaultDomain;
  const std::string apex = d + ".";
  const std::string wild = "*." + d + ".";
  // Pads the DNS names so the record type lines up. The wildcard is two characters longer than the
  // apex: for domain "x.io", apex "x.io." (5) and wild "*.x.io." (7) give a width of 11, with 6
  // and 4 spaces of padding.
  const std::size_t width = std::max(apex.size(), wild.size()) + 4;
  std::string u;
  u += "zedod \xE2\x80\x94 the relay half of vexo\n\n";
  u += "Run this on a public host. Point these DNS records at it:\n\n";
  for (const auto& name : {apex, wild}) {
    u += "    " + name + std::string(width - name.size(), ' ') + "A     <this host's IP>\n";
  }
  u += "\nUsage:\n  vexod --token <shared-secret>\n\nFlags:\n";
  const std::pair<std::string, std::string> rows[] = {
      {"--domain <d>", "base domain for tunnels (default " + d + ")"},
      {"--token <t>", "client token; repeat the flag to allow several"},
      {"--token-file <p>", "read tokens from a file, one per line"},
      {"--control-addr <a>", "address clients connect to (default :7000)"},
      {"--http-addr <a>", "public plaintext address (default :80)"},
      {"--https-addr <a>", "public TLS address (default :443; \"off\" to disable when\n" +
                               std::string(21, ' ') + "a reverse proxy terminates TLS instead)"},
      {"--tls <mode>", "auto (ACME, default), files, or off"},
      {"--tls-cert <p>", "certificate for --tls=files, ideally a *.<domain> wildcard"},
      {"--tls-key <p>", "private key for --tls=files"},
      {"--cert-dir <p>", "ACME cache directory (default /var/lib/zedod/certs)"},
      {"--email <e>", "ACME contact address"},
      {"--max-tunnels <n>", "concurrent tunnel cap (default 256)"},
      {"--allow-anonymous", "run without a token (do not do this on the internet)"},
      {"--public-scheme", "http or https, when a reverse proxy terminates TLS"},
      {"--log <level>", "debug, info (default), warn, or error"},
  };
  for (const auto& [left, desc] : rows) {
    // Pads each flag to 19 columns. The longest, "--control-addr <a>", is 18 characters, so the
    // subtraction never goes below zero. The 21-space continuation indent equals 2 + 19 and aligns
    // wrapped text with the descriptions.
    u += "  " + left + std::string(19 - left.size(), ' ') + desc + "\n";
  }
  u += "\nEnvironment:\n";
  u += "  ZEDOD_TOKEN, ZEDOD_DOMAIN, ZEDOD_EMAIL are used when the matching flag is absent.\n";
  return u;
}

void printUsage() {
  // The static builds the text once, on the first call.
  static const std::string text = usageText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An unset variable and an empty one both yield the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// (tokens, error)
std::pair<std::vector<std::string>, std::string> readTokenFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::string why = std::strerror(errno);
    // The strerror text is shown with its first letter lowercased so it reads as part of the
    // longer message.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return {{}, "reading token file: open " + path + ": " + why};
  }
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return {{}, "reading token file: read " + path + ": input/output error"};
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  // Using `<=` lets a last line without a trailing newline still be read. For example, "a\n\n#
  // x\nb" gives {"a","b"}: blank lines and lines starting with '#' after trimming are skipped.
  while (pos <= data.size()) {
    auto nl = data.find('\n', pos);
    auto line = text::trimSpace(
        std::string_view(data).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (!line.empty() && line[0] != '#') tokens.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // A file that yields no tokens is an error rather than an empty list.
  if (tokens.empty()) return {{}, "token file " + path + " contains no tokens"};
  return {tokens, {}};
}

// Returns an empty string on success, after help or after --version; any other result is the
// message main prints before exiting with 1.
std::string run(int argc, char** argv) {
  flag::FlagSet fs("zedod", std::cerr);
  fs.setUsage(printUsage);
  tokenList tokens;
  fs.var(tokens, "token", "client token (repeatable)");
  // The environment only supplies defaults for domain and email, so an explicit flag always wins.
  auto& domain =
      fs.stringVar("domain", envOr("ZEDOD_DOMAIN", relay::kDefaultDomain), "base domain");
  auto& tokenFile = fs.stringVar("token-file", "", "file of tokens, one per line");
  auto& controlAddr = fs.stringVar("control-addr", ":7000", "client control address");
  auto& httpAddr = fs.stringVar("http-addr", ":80", "public plaintext address");
  auto& httpsAddr = fs.stringVar("https-addr", ":443", "public TLS address");
  auto& tlsMode = fs.stringVar("tls", "auto", "auto, files, or off");
  auto& tlsCert = fs.stringVar("tls-cert", "", "certificate file");
  auto& tlsKey = fs.stringVar("tls-key", "", "private key file");
  auto& certDir = fs.stringVar("cert-dir", "/var/lib/zedod/certs", "ACME cache directory");
  auto& email = fs.stringVar("email", envOr("ZEDOD_EMAIL", ""), "ACME contact address");
  auto& maxTunnels = fs.int64Var("max-tunnels", 256, "concurrent tunnel cap");
  auto& allowAnon = fs.boolVar("allow-anonymous", false, "run without a token");
  auto& publicScheme = fs.stringVar(
      "public-scheme", "", "scheme for public URLs when a proxy terminates TLS: http or https");
  auto& logLevel = fs.stringVar("log", "info", "log level");
  auto& version = fs.boolVar("version", false, "print version and exit");

  std::vector<std::string> args(argv + 1, argv + argc);
  auto res = fs.parse(args);
  if (res.status == flag::ParseResult::Help) return {};
  if (res.status == flag::ParseResult::Error) return res.message;

  if (version) {
    std::printf("zedod %s\n", kVersion);
    std::fflush(stdout);
    return {};
  }

  std::vector<std::string> merged = tokens.items;
  // ZEDOD_TOKEN is read only when no --token was given. It is split at commas, and empty pieces
  // after trimming are dropped, so " a, ,b" gives {"a","b"}. Tokens from --token-file are appended
  // in either case.
  if (merged.empty()) {
    if (const char* env = std::getenv("ZEDOD_TOKEN"); env && *env) {
      std::string_view v(env);
      std::size_t pos = 0;
      while (true) {
        auto comma = v.find(',', pos);
        auto piece = text::trimSpace(
            v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (!piece.empty()) merged.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
    }
  }
  if (!tokenFile.empty()) {
    auto [fileTokens, err] = readTokenFile(tokenFile);
    if (!err.empty()) return err;
    merged.insert(merged.end(), fileTokens.begin(), fileTokens.end());
  }

  auto logger = std::make_shared<logging::Logger>(logging::levelFromName(logLevel));

  relay::Config cfg;
  cfg.Domain = domain;
  cfg.ControlAddr = controlAddr;
  cfg.HTTPAddr = httpAddr;
  cfg.HTTPSAddr = httpsAddr;
  cfg.Tokens = merged;
  cfg.AllowAnonymous = allowAnon;
  cfg.TLSMode = tlsMode;
  cfg.CertFile = tlsCert;
  cfg.KeyFile = tlsKey;
  cfg.CertDir = certDir;
  cfg.Email = email;
  cfg.MaxTunnels = maxTunnels;
  cfg.Log = logger;
  cfg.PublicScheme = publicScheme;

  // The relay is built before signals are hooked, so a start-up error returns with default signal
  // handling still in place.
  auto [srv, err] = relay::Server::New(cfg);
  if (!err.empty()) return err;

  // From here until Run returns, SIGINT and SIGTERM stop the relay; later ones are absorbed.
  relay::StopSource stop;
  // Signals get their own io_context and thread, so catching them does not depend on the relay's
  // threads.
  boost::asio::io_context sigctx;
  boost::asio::signal_set signals(sigctx, SIGINT, SIGTERM);
  // The handler re-arms itself, so every later signal is caught and only calls stop again. Once
  // the wait is cancelled, ec is set and it returns without re-arming.
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stop.stop();
        signals.async_wait(onSignal);
      };
  signals.async_wait(onSignal);
  std::thread sigThread([&] { sigctx.run(); });
  // Must run on every path after sigThread starts, because destroying a joinable std::thread calls
  // std::terminate. Restoring SIG_DFL last means a signal arriving afterwards ends the process
  // normally.
  auto restoreSignals = [&] {
    boost::system::error_code ec;
    signals.clear(ec);
    signals.cancel(ec);
    sigctx.stop();
    sigThread.join();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  };

  logger->info("zedod starting", {{"version", kVersion},
                                  {"domain", domain},
                                  {"tokens", static_cast<std::int64_t>(merged.size())}});
  auto runErr = srv->Run(stop);
  if (!runErr.empty()) {
    restoreSignals();
    return runErr;
  }
  logger->info("zedod stopped");
  restoreSignals();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto err = run(argc, argv);
  if (!err.empty()) {
    // Every error is printed as one "zedod: ..." line on stderr.
    auto line = "zedod: " + err + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
