#pragma once
// The strict YAML record reader used for every configuration file. libyaml parses the text into a
// node tree (aliases shared, not copied); records are then read field by field with exact key
// matching, duplicate and missing field faults, and numbers only in their unquoted forms.
//
// Any fault rejects the whole document. Fault texts carry the path of keys and list positions
// from the root and the 1-based line and column, e.g.
//   "entries[1].priority: invalid value: integer `256`, expected u8 at line 4 column 15".
// Reading keeps no state between calls and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/names.h"
#include "base/result.h"

namespace voxella::base::yaml {

inline constexpr std::string_view kNoDocument = "EOF while parsing a value";
inline constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

// Bounds that keep hostile files cheap: nesting height (aliases included) and the number of nodes
// that aliases may add on top of the written ones.
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kMaxAliasExpansion = 100'000;

// 1-based position of a node's first character.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
};

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// One parsed node. An alias is the very node it names, so a shared subtree is read, not copied.
struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  std::string text;                                  // scalars
  Mark mark;
  std::vector<NodePtr> items;                        // sequences, in order
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mappings, in order, repeats kept

  // The empty value: nothing written after a colon, or an empty document.
  bool is_plain_empty() const { return kind == NodeKind::Scalar && style == ScalarStyle::Plain && text.empty(); }
};

// Parses the single document of `text`. Fails with kNoDocument when there is none, with
// kMoreThanOneDocument on a second one, and with the parser's description and position on a
// syntax error, an unknown alias or a breach of the bounds above.
Result<NodePtr> parse_document(std::string_view text);

class Value;

enum class Presence : std::uint8_t { Required, Optional };

// One declared field of a record: its exact key and how to read its value. A field whose key is
// absent keeps whatever default the caller set before reading.
struct Field {
  std::string_view name;
  Presence presence = Presence::Optional;
  std::function<Result<void>(const Value&)> read;
};

// A node being read, with its path from the root for fault texts.
class Value {
 public:
  Value(const Node& node, std::string path) : node_(&node), path_(std::move(path)) {}

  const Node& node() const { return *node_; }
  const std::string& path() const { return path_; }

  // Any scalar as written (123, true and ~ stay texts); the empty value is "".
  Result<std::string> text() const;
  // Unquoted integers: optional "+", decimal without leading zeros, or 0x / 0o / 0b digits.
  Result<std::uint8_t> small_uint() const;
  Result<std::uint32_t> uint32() const;
  // Unquoted decimal numbers and the .inf / .nan forms, held as f32; too large to be finite fails.
  Result<float> real() const;
  // Index into `names` of the scalar's exact text; `type_name` names the enumeration in faults.
  Result<std::size_t> variant(std::string_view type_name, std::span<const std::string_view> names) const;
  // A sequence, element by element; the empty value is the empty list.
  Result<void> each_item(const std::function<Result<void>(const Value&)>& read) const;
  // A mapping of text keys to values, in file order (repeated keys visited again); the empty value
  // is the empty map.
  Result<void> each_entry(const std::function<Result<void>(const std::string& key, const Value&)>& read) const;
  // A record: a mapping (or the empty value) whose declared keys are read once each, undeclared
  // keys skipped, and the first absent required field in declaration order reported.
  Result<void> record(std::string_view type_name, std::span<const Field> fields) const;

  // A fault at this node: path, message and position.
  Error fault(std::string_view message) const;

 private:
  Result<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view expected) const;
  Value child(const Node& node, std::string path) const { return Value(node, std::move(path)); }

  const Node* node_;
  std::string path_;
};

// Parses `text` and reads its root with `read_root`.
Result<void> read_document(std::string_view text, const std::function<Result<void>(const Value&)>& read_root);

// Field helpers for the common kinds; `out` must outlive the read.
Field text_field(std::string_view name, Presence presence, std::string& out);
Field text_list_field(std::string_view name, Presence presence, std::vector<std::string>& out);
Field small_uint_field(std::string_view name, Presence presence, std::uint8_t& out);
Field uint32_field(std::string_view name, Presence presence, std::uint32_t& out);
Field real_field(std::string_view name, Presence presence, float& out);

// An enumeration field over the enum's one name table, the one its JSON form uses too.
template <class E, std::size_t N>
Field enum_field(std::string_view name, Presence presence, std::string_view type_name,
                 const json::Names<E, N>& table, E& out) {
  return Field{name, presence, [type_name, &table, &out](const Value& v) -> Result<void> {
                 auto index = v.variant(type_name, table.names);
                 if (!index) return std::move(index).take_error();
                 out = static_cast<E>(*index);
                 return Ok();
               }};
}

// A list field whose elements are read by `read_element` into a new element appended to `out`.
template <class T>
Field list_field(std::string_view name, Presence presence, std::vector<T>& out,
                 std::function<Result<void>(const Value&, T&)> read_element) {
  return Field{name, presence, [&out, read_element = std::move(read_element)](const Value& v) -> Result<void> {
                 out.clear();
                 return v.each_item([&](const Value& item) -> Result<void> {
                   T element{};
                   auto r = read_element(item, element);
                   if (!r) return r;
                   out.push_back(std::move(element));
                   return Ok();
                 });
               }};
}

}  // namespace voxella::base::yaml
