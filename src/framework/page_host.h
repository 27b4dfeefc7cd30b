#pragma once
// The page host: a loopback-only (127.0.0.1) HTTP and WebSocket server that serves the pages
// built into the program to the windows and carries the command bridge.
//
// - Each local window has its own origin, http://<label>.localhost:<port>; its launch URL carries
//   a one-time ticket that the server swaps for the window's secret in an HttpOnly cookie.
// - The WebSocket at /__ipc is accepted only with the Host of a local window, the Origin of that
//   same window and that window's secret; the calling window is the one the server decided on.
// - Frames are JSON: the page sends {"kind":"invoke","id","cmd","args"} (its own events are the
//   event plugin's emit and emit_to commands); the host sends {"kind":"answer","id","ok",
//   "value"|"error"} and {"kind":"event","event","payload","source"}.
// - Pages are served with a strict content security policy (scripts from the page's own origin
//   only).
// - The port is kept in a file and reused on the next start, so each window's origin, and with
//   it the page's local storage, survives a restart.
// - The test control endpoint (POST http://127.0.0.1:<port>/__control/<op>) answers only when a
//   control handler was installed, and never to a request that carries an Origin (a web page).
//
// The server runs on a thread of its own; commands are decided on the application's main thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/page_access.h"
#include "main/page_store.h"

namespace voxella::framework {

struct PageHostOptions {
  // Where the port is kept between runs; empty: not kept.
  std::filesystem::path port_file;
  // Tried first when set (else the kept port, else one the OS picks).
  std::optional<std::uint16_t> port;
  // What may wait for one page that does not read; past it its connection is closed, so a stuck
  // page cannot grow the program's memory without end.
  std::size_t max_queued_bytes = std::size_t{512} << 20;
};

// One control operation: its name ("create_window") and JSON body; answers JSON or an error.
using ControlHandler =
    std::function<base::Result<base::json::Value>(std::string_view op, const base::json::Value& body)>;

// The content security policy the pages are served with, for a window's origin.
std::string content_security_policy(std::string_view origin);

class PageHost {
 public:
  PageHost(App& app, const main::PageStore& pages, PageHostOptions options);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Binds 127.0.0.1 and starts serving; answers the port.
  base::Result<std::uint16_t> start();
  // Closes every connection and joins the server thread (idempotent).
  void stop();
  std::uint16_t port() const;

  // The address a browser opens to show the window: for a local window a fresh one-time launch
  // URL, for a window with an outside URL that URL itself.
  base::Result<std::string> launch_url(std::string_view label);

  // Installs the test control endpoint; without it the endpoint does not exist.
  void set_control_handler(ControlHandler handler);

  // Open bridge connections of a window (tests, diagnostics).
  std::size_t connection_count(std::string_view label) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxella::framework
