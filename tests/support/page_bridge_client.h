#pragma once
// A page's side of the page host, as the tests and benchmarks drive it: open a window's launch
// URL for its session cookie, then open the command bridge with that window's Host, Origin and
// cookie.

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/page_access.h"
#include "framework/page_host.h"

namespace voxella::test_support {

struct BridgeClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
};

// Opens a fresh launch URL of the window and answers the session cookie it set ("name=value",
// without its attributes); `status`, when given, receives the answer's status.
inline std::string launch_cookie(framework::PageHost& host, std::string_view label, unsigned* status = nullptr) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  const auto url = host.launch_url(label).value();
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), host.port()});
  http::request<http::empty_body> req{http::verb::get, url.substr(url.find(framework::kLaunchPath)), 11};
  req.set(http::field::host, host.window_host(label));
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  if (status) *status = res.result_int();
  std::string cookie(res[http::field::set_cookie]);
  return cookie.substr(0, cookie.find(';'));
}

// The bridge handshake with the given Host, Origin and Cookie (an empty one is left out); null
// when the host refused it, with `status`, when given, set to the refusal's status.
inline std::unique_ptr<BridgeClient> open_bridge(std::uint16_t port, std::string host, std::string origin,
                                                 std::string cookie, unsigned* status = nullptr) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  namespace websocket = boost::beast::websocket;
  auto b = std::make_unique<BridgeClient>();
  b->ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  b->ws.next_layer().set_option(net::ip::tcp::no_delay(true));  // as the page's own engine does
  b->ws.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
  }));
  websocket::response_type res;
  boost::beast::error_code ec;
  b->ws.handshake(res, host, std::string(framework::kIpcPath), ec);
  if (ec) {
    if (status) *status = res.result_int();
    return nullptr;
  }
  return b;
}

}  // namespace voxella::test_support
