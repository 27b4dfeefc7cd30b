/*
 * Builds authentication headers from the configured backend tokens and the user token store, and
 * appends them to requests passed in and returned by value. The voice headers come from one
 * function, so a caller without an HttpRequest can get the same set.
 */
#include "core/backend/proxy_auth.h"

#include <fmt/format.h>

namespace voxella::core {

std::vector<HttpHeader> voice_proxy_auth_headers(std::string_view url, const BackendAccess& access,
                                                 ProxyUserTokenStore& users) {
  std::vector<HttpHeader> headers;
  // The two headers are independent: either, both or neither may result, with the voice token
  // first.
  if (const auto token = access.voice_token_for_url(url)) {
    headers.push_back(HttpHeader{std::string(kVoiceTokenHeader), std::string(*token)});
  }
  if (const auto user_token = users.get()) {
    headers.push_back(HttpHeader{std::string(kAuthorizationHeader), fmt::format("Bearer {}", *user_token)});
  }
  return headers;
}

HttpRequest add_voice_proxy_auth(HttpRequest request, const BackendAccess& access, ProxyUserTokenStore& users) {
  // Appends without looking for a header of the same name already in the request.
  for (auto& h : voice_proxy_auth_headers(request.url, access, users)) {
    request.headers.push_back(std::move(h));
  }
  return request;
}

HttpRequest add_agent_proxy_auth(HttpRequest request, const BackendAccess& access) {
  if (const auto token = access.agent_proxy_token()) {
    request.headers.push_back(HttpHeader{std::string(kAgentTokenHeader), std::string(*token)});
  }
  return request;
}

}  // namespace voxella::core
