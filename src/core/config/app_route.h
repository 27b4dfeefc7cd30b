#pragma once
// The writing context of the application in front: its domain, its scene and how sure the
// router is. Files and JSON forms write both enums by these exact names.

#include <cstdint>
#include <string_view>
#include <utility>

namespace voxella::core {

enum class Domain : std::uint8_t { Code, CustomerService, Creative, General };
enum class Scene : std::uint8_t { ChatReply, Document, Command, PlainInput };

// Names in declaration order, as the configuration files and JSON forms spell them.
inline constexpr std::pair<std::string_view, Domain> kDomainNames[] = {
    {"code", Domain::Code},
    {"customer_service", Domain::CustomerService},
    {"creative", Domain::Creative},
    {"general", Domain::General},
};
inline constexpr std::pair<std::string_view, Scene> kSceneNames[] = {
    {"chat_reply", Scene::ChatReply},
    {"document", Scene::Document},
    {"command", Scene::Command},
    {"plain_input", Scene::PlainInput},
};

constexpr std::string_view domain_name(Domain d) { return kDomainNames[static_cast<std::size_t>(d)].first; }
constexpr std::string_view scene_name(Scene s) { return kSceneNames[static_cast<std::size_t>(s)].first; }

// The router's answer, passed by copy.
struct AppRoute {
  Domain domain = Domain::General;
  Scene scene = Scene::PlainInput;
  float confidence = 0.35f;

  bool operator==(const AppRoute&) const = default;
};

// The answer for an application the process map does not list.
inline constexpr AppRoute kUnlistedAppRoute{Domain::General, Scene::PlainInput, 0.35f};

}  // namespace voxella::core
