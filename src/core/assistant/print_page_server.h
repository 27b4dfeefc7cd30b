#pragma once
// The origin an artifact is printed from: one page served over loopback HTTP to the one browser
// that prints it. A page opened from a file may frame, fetch or navigate to other local files; a
// page from http://127.0.0.1 may not, whatever it holds.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace voxella::core {

class PrintPageServer {
 public:
  // Serves `page` on a fresh 127.0.0.1 port from a thread of its own, at a random path and only
  // once; every other request is answered 404. `policy` is sent as the page's
  // Content-Security-Policy header (none when empty). Nothing when no port could be had.
  static std::unique_ptr<PrintPageServer> start(std::string page, std::string_view policy);

  // Stops serving and closes every connection before returning.
  ~PrintPageServer();
  PrintPageServer(const PrintPageServer&) = delete;
  PrintPageServer& operator=(const PrintPageServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}/{random path}": the one address that answers the page.
  const std::string& url() const;
  // Whether the page was handed out.
  bool served() const;

  struct Impl;

 private:
  explicit PrintPageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxella::core
