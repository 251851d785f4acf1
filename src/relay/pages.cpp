/*
 * Renders the relay's own HTML and text responses: a shared page shell with escaped title, error
 * pages, the tunnel status page and the health check. Every HTML page starts with appendPageHead,
 * writes a body ending in "</main>", and sets the content type before writeHeader so the header
 * goes out with the status.
 */
#include "relay/pages.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "relay/server.h"

namespace relay {

namespace {

constexpr std::string_view kShellStart =
    "<!doctype html><meta charset=utf-8><meta name=viewport "
    "content=\"width=device-width,initial-scale=1\"><title>";

constexpr std::string_view kShellStyle =
    "</title><style>"
    ":root{color-scheme:light dark;--fg:#111;--sub:#666;--bg:#fafafa;--card:#fff;--line:#e5e5e5;"
    "--accent:#2563eb}"
    "@media(prefers-color-scheme:dark){:root{--fg:#e8e8e8;--sub:#999;--bg:#141414;--card:#1c1c1c;"
    "--line:#2e2e2e;--accent:#7ba7ff}}"
    "body{margin:0;padding:3rem 1.25rem;background:var(--bg);color:var(--fg);"
    "font:15px/1.55 ui-sans-serif,system-ui,-apple-system,Segoe UI,Roboto,sans-serif}"
    "main{max-width:44rem;margin:0 auto;background:var(--card);border:1px solid "
    "var(--line);border-radius:12px;padding:1.75rem 2rem}"
    "h1{margin:0;font-size:1.35rem;letter-spacing:-.01em}.sub,.empty{color:var(--sub);margin:.4rem "
    "0 1.5rem}"
    "table{width:100%;border-collapse:collapse;font-size:.93rem}"
    "th{text-align:left;font-weight:600;color:var(--sub);border-bottom:1px solid "
    "var(--line);padding:.5rem .5rem .5rem 0}"
    "td{padding:.55rem .5rem .55rem 0;border-bottom:1px solid "
    "var(--line);font-variant-numeric:tabular-nums}"
    "a{color:var(--accent)}code{font:13px "
    "ui-monospace,SFMono-Regular,Menlo,monospace;background:var(--bg);"
    "border:1px solid var(--line);border-radius:5px;padding:.12em .4em}"
    "</style><main>";

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

}  // namespace

void appendPageHead(std::string& out, std::string_view title) {
  out.append(kShellStart);
  text::appendHtmlEscaped(out, title);
  out.append(kShellStyle);
}

std::string pageHead(std::string_view title) {
  std::string out;
  // The 16 extra bytes leave room for escaping a few characters of the title without reallocating.
  out.reserve(kShellStart.size() + kShellStyle.size() + title.size() + 16);
  appendPageHead(out, title);
  return out;
}

asio::awaitable<void> writeErrorPage(web::ResponseWriter& w, int code, std::string_view title,
                                     std::string_view message) {
  w.header().set(web::http::field::content_type, kHtmlType);
  w.header().set(web::http::field::cache_control, "no-store");
  web::error_code ec;
  co_await w.writeHeader(code, ec);
  std::string body;
  // The title is counted twice because it appears in both the title element and the heading.
  body.reserve(kShellStart.size() + kShellStyle.size() + 2 * title.size() + message.size() + 64);
  appendPageHead(body, title);
  body += "<h1>";
  text::appendHtmlEscaped(body, title);
  body += "</h1><p class=sub>";
  body += std::to_string(code);
  body += "</p><p>";
  text::appendHtmlEscaped(body, message);
  body += "</p></main>";
  co_await w.write(body, ec);
}

asio::awaitable<void> Server::serveStatus(web::ResponseWriter& w, web::Request&) {
  // A snapshot of shared pointers, so the page is rendered without holding the registry lock and
  // each tunnel stays alive while it is read.
  auto snapshot = reg.list();
  // Sorting by hostname gives the page a stable order, since the registry's own order is not
  // sorted.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const TunnelPtr& a, const TunnelPtr& b) { return a->Hostname < b->Hostname; });
  std::string body;
  body.reserve(4096 + snapshot.size() * 256);
  appendPageHead(body, kStatusTitle);
  body += "<h1>vexo relay</h1><p class=sub>";
  text::appendHtmlEscaped(body, cfg.Domain);
  body += fmt::format(" &middot; {} tunnel(s) connected</p>", snapshot.size());
  if (!snapshot.empty()) {
    body += "<table><tr><th>Public URL</th><th>Uptime</th><th>Requests</th></tr>";
    for (const auto& t : snapshot) {
      body += "<tr><td><a href=\"";
      text::appendHtmlEscaped(body, publicURL(t->Hostname));
      body += "\">";
      text::appendHtmlEscaped(body, t->Hostname);
      body += "</a></td><td>";
      // Uptime is measured from the tunnel's creation to the moment of rendering.
      body += text::formatDuration(std::chrono::steady_clock::now() - t->Created);
      body += "</td><td>";
      // A relaxed load is enough for a displayed counter; a value off by a request in flight does
      // no harm.
      body += std::to_string(t->requests.load(std::memory_order_relaxed));
      body += "</td></tr>";
    }
    body += "</table>";
  } else {
    body += "<p class=empty>No tunnels are connected right now.</p>";
  }
  body += "</main>";
  w.header().set(web::http::field::content_type, kHtmlType);
  web::error_code ec;
  co_await w.writeHeader(200, ec);
  co_await w.write(body, ec);
}

asio::awaitable<void> Server::serveHealth(web::ResponseWriter& w, web::Request&) {
  w.header().set(web::http::field::content_type, "text/plain; charset=utf-8");
  // The body is two plain-text lines, the word ok and the current tunnel count, for example
  // "ok\ntunnels 3\n".
  auto body = fmt::format("ok\ntunnels {}\n", reg.count());
  web::error_code ec;
  co_await w.write(body, ec);
}

}  // namespace relay
