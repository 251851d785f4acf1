// zedod-client: a small tunnel client for tests, demos and benchmarks. It dials the relay's
// control address, sends the handshake, prints the reply, then serves the relay's streams:
// proxy streams are piped to a local HTTP address byte for byte (so keep-alive and protocol
// switches pass untouched), and each event line is printed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/agent.h"
#include "common/text.h"
#include "flag/flag.h"
#include "mux/session.h"
#include "net/buffered.h"
#include "net/strand.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "proto/proto.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Settings filled once in main before any tunnel starts; every runTunnel coroutine reads the same
// object by reference, so it must stay alive until ioc.run returns, which holds because it lives
// in main's frame.
struct Options {
  std::string server = "127.0.0.1:7000";
  agent::Options streams;
  int sessions = 1;
  bool useTLS = false;
  bool insecure = false;
  std::string caFile;
  bool quiet = false;
  proto::HandshakeRequest req;
};

// Counts tunnels that failed at any step or whose session later ended; each tunnel adds at most
// one, because every failure path returns or breaks right after adding. main exits 1 when it is
// nonzero.
std::atomic<int> gFailed{0};
// Sessions currently serving: raised once the mux session starts and lowered when its accept loop
// stops.
std::atomic<int> gLive{0};
// Only ever grows, one per tunnel that reached the serving stage, so it detects the last tunnel to
// come up.
std::atomic<int> gUp{0};
// Set during static initialisation, so the measured start-up time also covers flag parsing and TLS
// setup.
const auto gStart = std::chrono::steady_clock::now();

// Builds the whole line first so it goes out in one write, then flushes so each line shows at once
// even when stdout is a pipe.
void out(const std::string& line) {
  auto l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

// Steps run in order: resolve, dial, optional TLS, send the handshake, read the reply, check for a
// late refusal, then accept streams until the session ends.
asio::awaitable<void> runTunnel(const Options& o, asio::ssl::context* tls) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "zedod-client: %s\n", msg.c_str());
    gFailed.fetch_add(1);
  };
  auto hp = text::splitHostPort(o.server);
  if (!hp) {
    fail("bad --server address " + o.server);
    co_return;
  }
  tcp::resolver res(ex);
  auto [rec, eps] =
      co_await res.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    fail("resolve " + o.server + ": " + rec.message());
    co_return;
  }
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    fail("dial " + o.server + ": " + cec.message());
    co_return;
  }
  // Disables Nagle so the small handshake and frame writes are sent without delay.
  sock.set_option(tcp::no_delay(true));
  net::AnyStreamPtr conn;
  if (tls) {
    auto t = std::make_shared<net::TlsStream>(std::move(sock), *tls);
    t->setServerName(hp->host);
    if (auto ec = co_await t->handshake(asio::ssl::stream_base::client); ec) {
      fail("tls handshake: " + ec.message());
      co_return;
    }
    conn = t;
  } else {
    conn = std::make_shared<net::TcpStream>(std::move(sock));
  }
  if (auto err = co_await proto::WriteJSON(*conn, o.req); !err.empty()) {
    fail("sending handshake: " + err);
    co_return;
  }
  // The reader may pull bytes past the JSON reply; those belong to the session and are recovered
  // below.
  net::BufferedReader reader(*conn);
  proto::HandshakeResponse resp;
  if (auto err = co_await proto::ReadJSON(reader, resp); !err.empty()) {
    fail("reading handshake reply: " + err);
    co_return;
  }
  if (!o.quiet) out("reply " + proto::encode(resp));
  if (!resp.OK) {
    fail("refused: " + resp.Error);
    co_return;
  }
  // After an OK reply the relay may still refuse registration with a second JSON line
  // where the session's frames would begin; frames start with a 0 version byte.
  std::string rest;
  // With nothing buffered, one byte is read so rest[0] has something to test; this waits for
  // either the first frame or a refusal line. For example, reading a 0 byte gives rest of length 1
  // that is not a refusal.
  if (reader.buffered().empty()) {
    char first = 0;
    auto [ec, n] = co_await reader.readSome(asio::buffer(&first, 1));
    if (ec) {
      fail("session ended before it began: " + ec.message());
      co_return;
    }
    rest.assign(&first, n);
  }
  rest += reader.buffered();
  const bool refused = rest[0] == '{';
  // Wraps the stream so bytes already consumed are handed out again first, to the line reader or
  // to the mux session.
  conn = std::make_shared<net::BufferedStream>(conn, std::move(rest));
  if (refused) {
    net::BufferedReader lineReader(*conn);
    proto::HandshakeResponse no;
    auto err = co_await proto::ReadJSON(lineReader, no);
    fail("refused after reply: " + (err.empty() ? no.Error : err));
    co_return;
  }
  mux::Config mc;
  mc.acceptStreams = true;
  // The relay opens the streams toward this side, so the session must accept them.
  auto sess = mux::Session::client(conn, mc);
  sess->start();
  gLive.fetch_add(1);
  // Load runs open many sessions: one line tells how long it took until all were up.
  if (o.sessions > 1 && gUp.fetch_add(1) + 1 == o.sessions) {
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - gStart;
    out("sessions up: " + std::to_string(o.sessions) + " in " + std::to_string(took.count()) +
        " ms");
  }
  for (;;) {
    auto [ec, s] = co_await sess->accept();
    if (ec) {
      if (!o.quiet)
        out("session ended: " + ec.message() + " (" + sess->closeReason().message() + ")");
      gFailed.fetch_add(1);
      break;
    }
    // Each stream runs detached on a strand of its own made from the tunnel's executor, so streams
    // can progress on different threads. Its errors are not reported here.
    asio::co_spawn(net::makeStrand(ex), agent::serveStream(s, o.streams), asio::detached);
  }
  // Reached only after accept fails.
  gLive.fetch_sub(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  flag::FlagSet fs("zedod-client", std::cerr);
  auto& server = fs.stringVar("server", o.server, "relay control address host:port");
  auto& local =
      fs.stringVar("local", o.streams.local, "local HTTP service host:port to forward to");
  auto& token = fs.stringVar("token", "", "shared token");
  auto& subdomain = fs.stringVar("subdomain", "", "requested subdomain (empty: relay picks)");
  auto& hostHeader =
      fs.stringVar("host-header", "", "host header mode: rewrite, preserve or a name");
  auto& mode = fs.stringVar("mode", "http", "tunnel mode");
  auto& localAddr =
      fs.stringVar("local-addr", "", "local_addr sent in the handshake (default --local)");
  auto& client = fs.stringVar("client", "zedod-client/0.1.0", "client description");
  auto& version = fs.int64Var("proto-version", 1, "protocol version sent in the handshake");
  auto& sessions = fs.int64Var("sessions", 1, "number of tunnels to open (load tests)");
  auto& useTLS = fs.boolVar("tls", false, "dial the control address with TLS");
  auto& caFile = fs.stringVar("ca-file", "", "CA certificate file to verify the relay");
  auto& insecure = fs.boolVar("insecure", false, "do not verify the relay's certificate");
  auto& quiet = fs.boolVar("quiet", false, "print nothing but errors");
  auto& threads = fs.int64Var("threads", 1, "I/O threads");
  // Skips the program name. Help exits 0 and a parse error exits 2 before any option is used.
  auto res = fs.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (res.status == flag::ParseResult::Help) return 0;
  if (res.status == flag::ParseResult::Error) return 2;

  o.server = server;
  o.streams.local = local;
  o.sessions = static_cast<int>(sessions);
  o.quiet = quiet;
  // Events are only printed when not quiet, since quiet leaves onEvent unset.
  if (!o.quiet) o.streams.onEvent = [](std::string_view l) { out("event " + std::string(l)); };
  o.req.Version = version;
  o.req.Token = token;
  o.req.Mode = mode;
  o.req.Subdomain = subdomain;
  o.req.HostHeader = hostHeader;
  // An empty --local-addr falls back to the --local value.
  o.req.LocalAddr = localAddr.empty() ? local : localAddr;
  o.req.Client = client;

  // Stays null without --tls, which makes runTunnel use plain TCP. One context is shared by all
  // tunnels and is declared before ioc, so it outlives them.
  std::unique_ptr<asio::ssl::context> tls;
  if (useTLS) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // --insecure wins over --ca-file: the file is then never loaded.
    if (insecure) {
      tls->set_verify_mode(asio::ssl::verify_none);
    } else {
      tls->set_verify_mode(asio::ssl::verify_peer);
      if (!caFile.empty()) {
        boost::system::error_code ec;
        tls->load_verify_file(caFile, ec);
        if (ec) {
          std::fprintf(stderr, "zedod-client: loading %s: %s\n", caFile.c_str(),
                       ec.message().c_str());
          return 1;
        }
      } else {
        // Without --ca-file, the system's default trust store verifies the relay.
        tls->set_default_verify_paths();
      }
    }
  }

  asio::io_context ioc;
  // Each tunnel gets its own strand. With sessions of 0 or less nothing is spawned, run returns at
  // once and the exit code is 0.
  for (int i = 0; i < o.sessions; ++i) {
    asio::co_spawn(asio::make_strand(ioc), runTunnel(o, tls.get()), asio::detached);
  }
  std::vector<std::thread> pool;
  // Starts threads-1 extra runners and the main thread is the last; a threads value of 1 or less
  // runs everything on main.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  // run returns once all tunnels and streams are done, and since a session ending also counts as a
  // failure, any finished tunnel yields exit code 1.
  return gFailed.load() > 0 ? 1 : 0;
}
