#pragma once
// The writing context of the application in front: its domain, its scene and how sure the
// router is. Files and JSON forms write both enums by these exact names.

#include <cstdint>
#include <string_view>
#include <utility>

#include "model/app_route.h"
#include "model/finished_task.h"

namespace voxella::core {

// The shared records: the router answers in the same types the JSON forms and history rows use.
using model::AppRoute;
using model::Domain;
using model::Scene;

// Names in declaration order, in the (name, value) form the YAML enum reader takes.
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

static_assert(domain_name(Domain::CustomerService) == model::kDomainNames.name(Domain::CustomerService) &&
              domain_name(Domain::General) == model::kDomainNames.name(Domain::General));
static_assert(scene_name(Scene::ChatReply) == model::kSceneNames.name(Scene::ChatReply) &&
              scene_name(Scene::PlainInput) == model::kSceneNames.name(Scene::PlainInput));

// The answer for an application the process map does not list.
inline constexpr AppRoute kUnlistedAppRoute{Domain::General, Scene::PlainInput, 0.35f};

}  // namespace voxella::core
