// Fuzzes the strict YAML record reader with a record that uses every kind of field the
// configuration files have: any input must give a value or a fault text, never a crash, a hang
// or an unbounded expansion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/yaml/reader.h"

namespace {

namespace yaml = voxella::base::yaml;
using yaml::Presence;

enum class Kind { A, B };
constexpr voxella::base::json::Names<Kind, 2> kKinds{{"a", "b"}};

struct Entry {
  std::string term;
  std::vector<std::string> aliases;
  std::uint8_t priority = 50;
  std::uint32_t weight = 0;
  float confidence = 0;
  Kind kind = Kind::A;
};

voxella::base::Result<void> read_entry(const yaml::Value& v, Entry& e) {
  const yaml::Field fields[] = {
      yaml::text_field("term", Presence::Required, e.term),
      yaml::text_list_field("aliases", Presence::Optional, e.aliases),
      yaml::small_uint_field("priority", Presence::Optional, e.priority),
      yaml::uint32_field("weight", Presence::Optional, e.weight),
      yaml::real_field("confidence", Presence::Optional, e.confidence),
      yaml::enum_field("kind", Presence::Optional, "Kind", kKinds, e.kind),
  };
  return v.record("Entry", fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string version;
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, Entry>> groups;
  auto result = yaml::read_document(text, [&](const yaml::Value& root) {
    const yaml::Field fields[] = {
        yaml::text_field("version", Presence::Optional, version),
        yaml::list_field<Entry>("entries", Presence::Optional, entries, read_entry),
        yaml::Field{"groups", Presence::Optional, [&](const yaml::Value& v) {
                      return v.each_entry([&](const std::string& key, const yaml::Value& value) -> voxella::base::Result<void> {
                        Entry e;
                        auto r = read_entry(value, e);
                        if (!r) return r;
                        groups.emplace_back(key, std::move(e));
                        return voxella::base::Ok();
                      });
                    }},
    };
    return root.record("Root", fields);
  });
  // A fault must always say something.
  if (!result.ok() && result.error().empty()) __builtin_trap();
  return 0;
}
