/*
 * Checks the HTML the relay generates: the shared page head, error pages, the status page listing
 * tunnels and the plain-text health reply. Expected bodies are rebuilt from `kPieces` with the
 * escaped title placed in the nullptr slot, so any change to the page shell must change the pieces
 * too.
 */
#include "relay/pages.h"

#include <gtest/gtest.h>

#include "fake_writer.h"
#include "relay/server.h"

namespace {

// The shell, piece by piece, as the pages must carry it.
const char* const kPieces[] = {
    "<!doctype html><meta charset=utf-8><meta name=viewport "
    "content=\"width=device-width,initial-scale=1\"><title>",
    nullptr,  // the escaped title
    "</title><style>",
    ":root{color-scheme:light dark;--fg:#111;--sub:#666;--bg:#fafafa;--card:#fff;--line:#e5e5e5;"
    "--accent:#2563eb}",
    "@media(prefers-color-scheme:dark){:root{--fg:#e8e8e8;--sub:#999;--bg:#141414;--card:#1c1c1c;"
    "--line:#2e2e2e;--accent:#7ba7ff}}",
    "body{margin:0;padding:3rem 1.25rem;background:var(--bg);color:var(--fg);",
    "font:15px/1.55 ui-sans-serif,system-ui,-apple-system,Segoe UI,Roboto,sans-serif}",
    "main{max-width:44rem;margin:0 auto;background:var(--card);border:1px solid "
    "var(--line);border-radius:12px;padding:1.75rem 2rem}",
    "h1{margin:0;font-size:1.35rem;letter-spacing:-.01em}.sub,.empty{color:var(--sub);margin:.4rem "
    "0 1.5rem}",
    "table{width:100%;border-collapse:collapse;font-size:.93rem}",
    "th{text-align:left;font-weight:600;color:var(--sub);border-bottom:1px solid "
    "var(--line);padding:.5rem .5rem .5rem 0}",
    "td{padding:.55rem .5rem .55rem 0;border-bottom:1px solid "
    "var(--line);font-variant-numeric:tabular-nums}",
    "a{color:var(--accent)}code{font:13px "
    "ui-monospace,SFMono-Regular,Menlo,monospace;background:var(--bg);",
    "border:1px solid var(--line);border-radius:5px;padding:.12em .4em}",
    "</style><main>",
};

// The single nullptr entry marks where the escaped title goes.
std::string expectedHead(const std::string& escapedTitle) {
  std::string out;
  for (const char* p : kPieces) out += p ? p : escapedTitle;
  return out;
}

TEST(Pages, HeadEscapesTitle) {
  // '<' and '&' become entities, and the quotes become numeric references &#34; and &#39;.
  EXPECT_EQ(relay::pageHead("a<b & \"c\" 'd'"),
            expectedHead("a&lt;b &amp; &#34;c&#34; &#39;d&#39;"));
}

TEST(Pages, ErrorPageBytesAndHeaders) {
  testutil::FakeWriter w;
  testutil::runSync([&] { return relay::writeErrorPage(w, 404, "<T>", "m'\"&"); });
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.header_["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(w.header_["Cache-Control"], "no-store");
  // The error page is sent in one write: the head, the escaped title as h1, the code as a subtitle
  // and the escaped message.
  EXPECT_EQ(w.body, expectedHead("&lt;T&gt;") +
                        "<h1>&lt;T&gt;</h1><p class=sub>404</p><p>m&#39;&#34;&amp;</p></main>");
}

class StatusPage : public ::testing::Test {
 protected:
  // HTTPAddr ":8080" makes the status links carry the port.
  void SetUp() override {
    relay::Config cfg;
    cfg.Domain = "d.example";
    cfg.TLSMode = "off";
    cfg.HTTPAddr = ":8080";
    cfg.AllowAnonymous = true;
    auto [s, err] = relay::Server::New(cfg);
    ASSERT_EQ(err, "");
    srv = std::move(s);
  }
  // Backdates Created by `age` so that the uptime column is predictable, and presets the request
  // counter.
  void add(const std::string& label, std::chrono::seconds age, int requests) {
    auto t = std::make_shared<relay::Tunnel>();
    t->Hostname = label + ".d.example";
    t->Created = std::chrono::steady_clock::now() - age;
    t->requests = requests;
    ASSERT_EQ(srv->tunnels().add(t->Hostname, t), "");
  }
  std::unique_ptr<relay::Server> srv;
};

TEST_F(StatusPage, Empty) {
  testutil::FakeWriter w;
  auto req = testutil::makeRequest("d.example");
  testutil::runSync([&] { return srv->serveStatus(w, req); });
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.header_["Content-Type"], "text/html; charset=utf-8");
  // The status page sets no Cache-Control, unlike error pages.
  EXPECT_EQ(w.header_.count("Cache-Control"), 0u);
  EXPECT_EQ(w.body,
            expectedHead("vexo relay") +
                "<h1>vexo relay</h1><p class=sub>d.example &middot; 0 tunnel(s) "
                "connected</p><p class=empty>No tunnels are connected right now.</p></main>");
}

// Rows are sorted by hostname bytes. '-' (0x2D) sorts before '.' (0x2E), which sorts before 'c',
// giving ab-c, ab, abc. Uptime prints as 185 s → 3m5s, 3600 s → 1h0m0s and 0 → 0s.
TEST_F(StatusPage, RowsInByteOrder) {
  add("abc", std::chrono::seconds(3600), 5);
  add("ab", std::chrono::seconds(0), 0);
  add("ab-c", std::chrono::seconds(185), 12);
  testutil::FakeWriter w;
  auto req = testutil::makeRequest("d.example");
  testutil::runSync([&] { return srv->serveStatus(w, req); });
  auto row = [](const std::string& host, const std::string& up, int n) {
    return "<tr><td><a href=\"http://" + host + ":8080\">" + host + "</a></td><td>" + up +
           "</td><td>" + std::to_string(n) + "</td></tr>";
  };
  EXPECT_EQ(w.body, expectedHead("vexo relay") +
                        "<h1>vexo relay</h1><p class=sub>d.example &middot; 3 tunnel(s) "
                        "connected</p><table><tr><th>Public URL</th><th>Uptime</th><th>Requests</"
                        "th></tr>" +
                        row("ab-c.d.example", "3m5s", 12) + row("ab.d.example", "0s", 0) +
                        row("abc.d.example", "1h0m0s", 5) + "</table></main>");
}

TEST_F(StatusPage, Health) {
  add("x", std::chrono::seconds(1), 0);
  testutil::FakeWriter w;
  auto req = testutil::makeRequest("d.example", "/healthz");
  testutil::runSync([&] { return srv->serveHealth(w, req); });
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header_["Content-Type"], "text/plain; charset=utf-8");
  // The health body counts the registered tunnels.
  EXPECT_EQ(w.body, "ok\ntunnels 1\n");
}

}  // namespace
