/*
 * Builds and parses the host names that tell one window's pages from another's, and keeps each
 * window's secret together with the one-time tickets that buy it. add_window makes the secret,
 * issue_ticket gives a ticket only while that secret exists, redeem trades the ticket for it, and
 * verify checks what a page sends back later. Secrets and tickets are guarded by one mutex that is
 * not recursive, so a method holding it must not call another that takes it. window_host and
 * label_from_host are two sides of one format and have to change together.
 */
#include "framework/page_access.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <span>
#include <stdexcept>

#include "base/ascii.h"
#include "framework/app.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kLocalhostSuffix = ".localhost";
constexpr std::size_t kTokenBytes = 32;
// 20 base-32 characters: 100 random bits, short enough to keep every host label within 63 bytes.
constexpr std::size_t kInstallLabelChars = 20;
constexpr std::string_view kInstallAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Fills `bytes` from the system's random source (getrandom, RtlGenRandom), picked once by
// sodium_init. Without randomness no window can be told apart; that is not a state to run on.
void fill_random(std::span<unsigned char> bytes) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // calling it each time is fine.
  if (sodium_init() < 0) throw std::runtime_error("the system random source failed");
  randombytes_buf(bytes.data(), bytes.size());
}

}  // namespace

std::string new_install_label() {
  std::array<unsigned char, kInstallLabelChars> bytes{};
  fill_random(bytes);
  std::string out;
  for (auto b : bytes) out += kInstallAlphabet[b % kInstallAlphabet.size()];  // 256 is a multiple of 32
  return out;
}

bool valid_install_label(std::string_view install) {
  return install.size() == kInstallLabelChars && install.find_first_not_of(kInstallAlphabet) == std::string_view::npos;
}

std::string window_host(std::string_view label, std::string_view install, std::uint16_t port) {
  return fmt::format("{}-{}{}:{}", label, install, kLocalhostSuffix, port);
}

std::string window_origin(std::string_view label, std::string_view install, std::uint16_t port) {
  return "http://" + window_host(label, install, port);
}

std::optional<std::string> label_from_host(std::string_view host, std::string_view install, std::uint16_t port) {
  // Only the host is folded, so `install` has to be lower case already, as its alphabet makes it.
  const std::string h = base::ascii_lower(host);
  const std::string suffix = fmt::format("-{}{}:{}", install, kLocalhostSuffix, port);
  // `<=` leaves at least one character in front of the suffix, so the label cut out below is not
  // empty.
  if (install.empty() || h.size() <= suffix.size() || !h.ends_with(suffix)) return std::nullopt;
  std::string label = h.substr(0, h.size() - suffix.size());
  if (!valid_window_label(label)) return std::nullopt;
  return label;
}

bool is_control_host(std::string_view host, std::uint16_t port) { return host == fmt::format("127.0.0.1:{}", port); }

bool same_secret(std::string_view expected, std::string_view offered) {
  // sodium_memcmp takes one length for both sides, so sizes must agree first.
  if (expected.empty() || expected.size() != offered.size()) return false;
  return sodium_memcmp(expected.data(), offered.data(), expected.size()) == 0;
}

std::string session_cookie_name(std::string_view install) { return fmt::format("{}{}", kSessionCookiePrefix, install); }

std::vector<std::string> cookie_values(std::string_view header, std::string_view name) {
  std::vector<std::string> out;
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view part = header.substr(0, end);
    // "a=1; b=2" is read as "a=1" and then " b=2", whose space is dropped below; the last part
    // empties the header and ends the loop.
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (part.substr(0, eq) == name) out.emplace_back(part.substr(eq + 1));
  }
  return out;
}

std::string random_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  fill_random(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void SecretBook::add_window(const std::string& label) {
  // Drawn before the lock, so other threads don't wait on the random source. For a label already
  // present the new secret replaces the old one, which then stops verifying.
  auto secret = random_token();
  std::lock_guard lock(mutex_);
  secrets_[label] = std::move(secret);
}

void SecretBook::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  secrets_.erase(label);
  // Otherwise a window created again under this label could be launched with a ticket meant for
  // the earlier one.
  std::erase_if(tickets_, [&](const auto& t) { return t.second.label == label; });
}

bool SecretBook::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return secrets_.contains(label);
}

base::Result<std::string> SecretBook::issue_ticket(std::string_view label, Clock::time_point now) {
  auto ticket = random_token();
  std::lock_guard lock(mutex_);
  if (!secrets_.contains(label)) return base::Err(fmt::format("window `{}` has no page of the program", label));
  // Tickets nobody redeemed are cleared here, so they don't pile up.
  std::erase_if(tickets_, [&](const auto& t) { return t.second.expires <= now; });
  tickets_.emplace(ticket, Ticket{std::string(label), now + kTicketLifetime});
  return ticket;
}

base::Result<std::string> SecretBook::redeem(std::string_view ticket, std::string_view label, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return base::Err(std::string(kTicketRefusedText));
  Ticket t = std::move(it->second);
  // Erased before the checks below, so a ticket shown for the wrong window or too late can't be
  // tried again.
  tickets_.erase(it);
  if (t.label != label || t.expires <= now) return base::Err(std::string(kTicketRefusedText));
  auto secret = secrets_.find(label);
  if (secret == secrets_.end()) return base::Err(std::string(kTicketRefusedText));
  return secret->second;
}

bool SecretBook::verify(std::string_view label, std::string_view secret) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(label);
  return it != secrets_.end() && same_secret(it->second, secret);
}

bool SecretBook::verify_any(std::string_view label, const std::vector<std::string>& secrets) const {
  bool found = false;
  // verify stands left of `||` so that it runs for each value even after a match.
  for (const auto& s : secrets) found = verify(label, s) || found;  // no early exit: same time either way
  return found;
}

}  // namespace voxella::framework
