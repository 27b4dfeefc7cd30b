#pragma once
// Objects the program lends to pages by number (an update found by the updater): a page holds
// only the id, and `plugin:resources|close` {rid} releases the object. Ids are never reused, so a
// page that keeps a closed id gets an error, not someone else's object.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "base/result.h"

namespace voxella::framework {

class App;

using ResourceId = std::uint32_t;

// "resource id {rid} is invalid"
std::string invalid_resource_text(std::uint64_t rid);

class ResourceTable {
 public:
  template <class T>
  ResourceId add(std::shared_ptr<T> resource) {
    return add_erased(std::type_index(typeid(T)), std::move(resource));
  }
  // The resource of that id and type, or the invalid-id error.
  template <class T>
  base::Result<std::shared_ptr<T>> get(std::uint64_t rid) const {
    auto found = get_erased(std::type_index(typeid(T)), rid);
    if (!found) return base::Err(found.error());
    return std::static_pointer_cast<T>(*found);
  }
  // Releases the resource; an unknown or already closed id is the invalid-id error.
  base::Result<void> close(std::uint64_t rid);
  std::size_t size() const;

 private:
  ResourceId add_erased(std::type_index type, std::shared_ptr<void> resource);
  base::Result<std::shared_ptr<void>> get_erased(std::type_index type, std::uint64_t rid) const;

  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

// Manages a table on `app` (if none yet) and registers `plugin:resources|close` {rid}.
std::shared_ptr<ResourceTable> register_resources_plugin(App& app);

}  // namespace voxella::framework
