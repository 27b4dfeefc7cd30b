#pragma once
// The authentication headers of backend requests: the voice-proxy token chosen by the URL a
// request goes to, the signed-in user's token as a bearer, and the agent service token of the
// artifact download. A missing token leaves its header out; the request goes out all the same
// and the backend's answer decides.

#include <string_view>
#include <vector>

#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"

namespace voxella::core {

inline constexpr std::string_view kVoiceTokenHeader = "X-Voice-Token";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kAgentTokenHeader = "X-Agent-Token";

// The voice-proxy headers for a request to `url` (also sent in the streaming recognition
// WebSocket handshake): "X-Voice-Token" when a token applies, "Authorization: Bearer {token}"
// when a user is signed in.
std::vector<HttpHeader> voice_proxy_auth_headers(std::string_view url, const BackendAccess& access,
                                                 ProxyUserTokenStore& users);

// Adds the voice-proxy headers for the request's own URL.
HttpRequest add_voice_proxy_auth(HttpRequest request, const BackendAccess& access, ProxyUserTokenStore& users);

// Adds "X-Agent-Token" when the agent service token is set.
HttpRequest add_agent_proxy_auth(HttpRequest request, const BackendAccess& access);

}  // namespace voxella::core
