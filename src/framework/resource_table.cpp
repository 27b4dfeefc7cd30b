/*
 * Keeps shared objects under numbers in a map guarded by one mutex, and serves the page command
 * that closes them. Each entry stores the type it was added with beside the erased pointer; the
 * lookup compares the two, which is what makes the static cast in get valid.
 */
#include "framework/resource_table.h"

#include <fmt/format.h>

#include "framework/app.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kCloseKey = "plugin:resources|close";
constexpr std::string_view kInvalidResource = "resource id {} is invalid";
constexpr std::string_view kBadRidText = "invalid args `rid` for command `close`: expected a resource id";

}  // namespace

std::string invalid_resource_text(std::uint64_t rid) { return fmt::format(fmt::runtime(kInvalidResource), rid); }

ResourceId ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  const ResourceId rid = next_++;
  entries_.emplace(rid, std::make_pair(type, std::move(resource)));
  return rid;
}

base::Result<std::shared_ptr<void>> ResourceTable::get_erased(std::type_index type, std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  // Tested before the narrowing cast, or 4294967297 would be looked up as id 1.
  auto it = rid <= UINT32_MAX ? entries_.find(static_cast<ResourceId>(rid)) : entries_.end();
  // A wrong type gives the same error as an unknown id.
  if (it == entries_.end() || it->second.first != type) return base::Err(invalid_resource_text(rid));
  return it->second.second;
}

base::Result<void> ResourceTable::close(std::uint64_t rid) {
  // Locals die in reverse order, so this must stay above the lock guard: a resource's destructor
  // may then call the table without deadlocking.
  std::shared_ptr<void> released;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = rid <= UINT32_MAX ? entries_.find(static_cast<ResourceId>(rid)) : entries_.end();
  if (it == entries_.end()) return base::Err(invalid_resource_text(rid));
  released = std::move(it->second.second);
  entries_.erase(it);
  return {};
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<ResourceTable> register_resources_plugin(App& app) {
  app.manage(std::make_shared<ResourceTable>());
  // Read back from the app, so a table managed there earlier is the one used.
  auto table = app.try_state<ResourceTable>();
  app.register_plugin_command(std::string(kCloseKey), [table](InvokeRequest& r, Responder out) {
    const auto* rid = r.payload.find("rid");
    if (!rid || rid->kind() != base::json::Value::Kind::UInt) return out.reject(std::string(kBadRidText));
    if (auto closed = table->close(rid->as_uint()); !closed) return out.reject(closed.error());
    out.resolve(base::json::Value());
  });
  return table;
}

}  // namespace voxella::framework
