#pragma once
// The writing context of the application in front: its domain, its scene and how sure the
// router is. Files and JSON forms write both enums by these exact names.

#include <cstdint>
#include <string_view>

#include "model/app_route.h"
#include "model/finished_task.h"

namespace voxella::core {

// The shared records: the router answers in the same types the JSON forms and history rows use.
using model::AppRoute;
using model::Domain;
using model::Scene;

using model::kDomainNames;
using model::kSceneNames;

constexpr std::string_view domain_name(Domain d) { return kDomainNames.name(d); }
constexpr std::string_view scene_name(Scene s) { return kSceneNames.name(s); }

// The answer for an application the process map does not list.
inline constexpr AppRoute kUnlistedAppRoute{Domain::General, Scene::PlainInput, 0.35f};

}  // namespace voxella::core
