// The relay's own pages: the shared HTML shell, styled error pages.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/handler.h"

namespace relay {

inline constexpr std::string_view kStatusTitle = "vexo relay";

// The page shell up to and including "<main>", with the title escaped.
std::string pageHead(std::string_view title);
void appendPageHead(std::string& out, std::string_view title);

// A complete error response: Content-Type, Cache-Control no-store, the status, one write.
boost::asio::awaitable<void> writeErrorPage(web::ResponseWriter& w, int code,
                                            std::string_view title, std::string_view message);

}  // namespace relay
