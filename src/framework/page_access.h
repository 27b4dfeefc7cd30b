#pragma once
// Who may talk to the page host. Every local window has its own origin,
// http://<label>.localhost:<port>, so the browser keeps each window's cookies and storage apart;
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

#include "base/result.h"

namespace voxella::framework {

inline constexpr std::string_view kSessionCookie = "voxella_session";
inline constexpr std::string_view kLaunchPath = "/__launch";
inline constexpr std::string_view kIpcPath = "/__ipc";
inline constexpr std::string_view kControlPrefix = "/__control/";
inline constexpr std::string_view kTicketRefusedText = "launch ticket not valid";

// "http://<label>.localhost:<port>"
std::string window_origin(std::string_view label, std::uint16_t port);
// The window label a Host header names ("main.localhost:4310" → "main"), or none for any other
// host or port. Host names compare case-insensitively; the label must be a valid window label.
std::optional<std::string> label_from_host(std::string_view host, std::uint16_t port);
// True for "127.0.0.1:<port>", the only host the test control endpoint answers on.
bool is_control_host(std::string_view host, std::uint16_t port);
// The value of one cookie in a Cookie header, or none.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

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
