#pragma once
// The page host: a loopback-only HTTP and WebSocket server that serves the pages built into the
// program to the windows and carries the command bridge.
//
// - It listens on one port of both 127.0.0.1 and ::1: browsers try ::1 first for *.localhost, so
//   a port whose ::1 side someone else holds would hand them our launch tickets. Such a port is
//   given up for a new one.
// - Each local window has its own origin, http://<label>-<install>.localhost:<port>, the install
//   label being random and kept with the port; its launch URL carries a one-time ticket that the
//   server swaps for the window's secret in an HttpOnly cookie named after the install.
// - The WebSocket at /__ipc is accepted only with the Host of a local window, the Origin of that
//   same window and that window's secret; the calling window is the one the server decided on.
// - Frames are JSON: the page sends {"kind":"invoke","id","cmd","args"} (its own events are the
//   event plugin's emit and emit_to commands); the host sends {"kind":"answer","id","ok",
//   "value"|"error"}, {"kind":"event","event","payload","source"} and {"kind":"reload"} (the
//   program asks the page to load again).
// - Pages are served with a strict content security policy (scripts from the page's own origin
//   only) and in a browsing context group of their own.
// - Nobody on the loopback can wear the host down: every read has a deadline, open connections
//   are capped (the oldest one without a bridge goes first), no request carries a body except a
//   control request, and a failing accept backs off instead of spinning.
// - The port and the install label are kept in a file and reused on the next start, so each
//   window's origin, and with it the page's local storage, survives a restart. The file is
//   written without following links, in a folder that must belong to this user.
// - The test control endpoint (POST http://127.0.0.1:<port>/__control/<op>) exists only when a
//   control handler was installed (else 404), answers only a request that carries the control
//   secret in its X-Control-Secret header (else 403, before any body is read), and never one
//   that carries an Origin (a web page).
//
// The server runs on a thread of its own; commands are decided on the application's main thread.

#include <atomic>
#include <chrono>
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
  // Open connections at most; past it the oldest one without a bridge is closed.
  std::size_t max_connections = 64;
  // How long a request's head (and body) may take to arrive.
  std::chrono::milliseconds header_timeout{std::chrono::seconds{10}};
  // How long a kept-alive connection may sit without a request, and an answer may take to be read.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds{60}};
  // How long a bridge may go without a frame or an answered ping before it is closed.
  std::chrono::milliseconds bridge_idle_timeout{std::chrono::seconds{60}};
  // The content security policy's connect-src beyond the page's own socket: the backend origins
  // the pages call.
  std::vector<std::string> backend_origins;
  // Whether a window's webview has the browser's own accelerator keys switched off; its pages
  // are then told so, and the common boot swallows those keys. Null: never.
  std::function<bool(std::string_view label)> browser_keys_off;
};

// One control operation: its name ("create_window") and JSON body; answers JSON or an error.
using ControlHandler =
    std::function<base::Result<base::json::Value>(std::string_view op, const base::json::Value& body)>;

// The content security policy the pages are served with, for a window's origin and the backend
// origins its pages call.
std::string content_security_policy(std::string_view origin, const std::vector<std::string>& backend_origins = {});

class PageHost {
 public:
  PageHost(App& app, const main::PageStore& pages, PageHostOptions options);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Binds 127.0.0.1 and ::1 on one port and starts serving; answers the port.
  base::Result<std::uint16_t> start();
  // Closes every connection and joins the server thread (idempotent).
  void stop();
  std::uint16_t port() const;
  // This install's label in every window's host name (set once started).
  const std::string& install_label() const;
  // "<label>-<install>.localhost:<port>" and "http://" + that.
  std::string window_host(std::string_view label) const;
  std::string window_origin(std::string_view label) const;
  // The name of the session cookie this install's pages hold.
  std::string session_cookie() const;

  // The address a browser opens to show the window: for a local window a fresh one-time launch
  // URL, for a window with an outside URL that URL itself.
  base::Result<std::string> launch_url(std::string_view label);

  // Installs the test control endpoint, answering only requests that carry `secret`; without it
  // the endpoint does not exist.
  void set_control_handler(ControlHandler handler, std::string secret);

  // Open bridge connections of a window (tests, diagnostics).
  std::size_t connection_count(std::string_view label) const;
  // Open connections of every kind (tests, diagnostics).
  std::size_t open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxella::framework
