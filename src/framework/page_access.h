#pragma once
// Who may talk to the page host. Every local window has its own origin,
// http://<label>-<install>.localhost:<port>, so the browser keeps each window's cookies and
// storage apart. Cookies ignore ports, so the install label (random, kept with the port) is what
// keeps them from any other server on a *.localhost name: nobody can guess the host they go to;
// the server decides the calling window from the Host it was reached under and the window's
// secret, which the page receives only as an HttpOnly cookie in exchange for a one-time launch
// ticket. A window showing an outside URL never gets a secret. All of it is thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace voxella::framework {

inline constexpr std::string_view kSessionCookiePrefix = "voxella_session_";
inline constexpr std::string_view kLaunchPath = "/__launch";
inline constexpr std::string_view kIpcPath = "/__ipc";
inline constexpr std::string_view kControlPrefix = "/__control/";
// The header a control request carries the run's control secret in.
inline constexpr std::string_view kControlSecretHeader = "X-Control-Secret";
inline constexpr std::string_view kTicketRefusedText = "launch ticket not valid";

// A fresh install label: lower-case letters and digits, unguessable.
std::string new_install_label();
// True for a label new_install_label could have made.
bool valid_install_label(std::string_view install);

// "<label>-<install>.localhost:<port>", the Host a window's page sends.
std::string window_host(std::string_view label, std::string_view install, std::uint16_t port);
// "http://" + window_host
std::string window_origin(std::string_view label, std::string_view install, std::uint16_t port);
// The window label a Host header names ("main-k3x9.localhost:4310" → "main"), or none for any
// other host, install or port. Host names compare case-insensitively; the label must be a valid
// window label.
std::optional<std::string> label_from_host(std::string_view host, std::string_view install, std::uint16_t port);
// True for "127.0.0.1:<port>", the only host the test control endpoint answers on.
bool is_control_host(std::string_view host, std::uint16_t port);
// True when `offered` is `expected`, compared in constant time; an empty `expected` matches nothing.
bool same_secret(std::string_view expected, std::string_view offered);
// The session cookie's name for an install: only this install's pages ever hold it.
std::string session_cookie_name(std::string_view install);
// Every value of one cookie in a Cookie header, in order: a cookie planted under the same name
// on a wider path or domain arrives beside the real one.
std::vector<std::string> cookie_values(std::string_view header, std::string_view name);

class SecretBook {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a launch ticket stays good; a window's page is opened right after it is minted.
  static constexpr auto kTicketLifetime = std::chrono::minutes{2};

  // Gives a local window its secret (again after a restart of the window).
  void add_window(const std::string& label);
  void remove_window(const std::string& label);
  bool has_window(std::string_view label) const;

  // A fresh one-time ticket for the window's launch URL.
  base::Result<std::string> issue_ticket(std::string_view label, Clock::time_point now = Clock::now());
  // Swaps a ticket for the window's secret; the ticket must have been issued for `label` and is
  // spent either way.
  base::Result<std::string> redeem(std::string_view ticket, std::string_view label,
                                   Clock::time_point now = Clock::now());
  // True when `secret` is the window's own, compared in constant time.
  bool verify(std::string_view label, std::string_view secret) const;
  // True when any of `secrets` is the window's own.
  bool verify_any(std::string_view label, const std::vector<std::string>& secrets) const;

 private:
  struct Ticket {
    std::string label;
    Clock::time_point expires;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};

// 32 random bytes from the OS, as 64 lower-case hex digits.
std::string random_token();

}  // namespace voxella::framework
