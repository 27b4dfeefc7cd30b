#pragma once
// The writing context of the application in front, as the records that cross a boundary carry it:
// its domain and its scene. The context router decides them; request bodies and history rows
// write them by these exact names.

#include <cstdint>

#include "base/json/names.h"

namespace voxella::model {

enum class Domain : std::uint8_t { Code, CustomerService, Creative, General };
inline constexpr base::json::Names<Domain, 4> kDomainNames{{"code", "customer_service", "creative", "general"}};
constexpr const auto& json_names(base::json::Tag<Domain>) { return kDomainNames; }

enum class Scene : std::uint8_t { ChatReply, Document, Command, PlainInput };
inline constexpr base::json::Names<Scene, 4> kSceneNames{{"chat_reply", "document", "command", "plain_input"}};
constexpr const auto& json_names(base::json::Tag<Scene>) { return kSceneNames; }

}  // namespace voxella::model
