/*
 * Reads bindings from JSON, writes them back, and produces their debug texts. An input is an
 * object with exactly one key, which names its kind and decides how the value is read; the writers
 * nest in the same shape, from list to binding to input to chord. JSON names come from the shared
 * name tables, and the debug names are derived from those same tables, so the two cannot drift
 * apart.
 */
#include "model/input_bindings.h"

#include <fmt/format.h>

#include "base/json/writer.h"

namespace voxella::model {

namespace json = base::json;

namespace {

// The three constants below are positions in this array, and both the reader and the writer use
// them. Reordering the names means changing the constants as well.
constexpr std::array<std::string_view, 3> kInputKinds{"keyboard", "mouse", "hardware"};
constexpr std::size_t kKeyboardKind = 0;
constexpr std::size_t kMouseKind = 1;
constexpr std::size_t kHardwareKind = 2;

// Filled in at run time with the key that was read. The kinds are spelled out in the text, so it
// has to change together with kInputKinds.
constexpr std::string_view kUnknownInputKind =
    "unknown variant `{}`, expected one of `keyboard`, `mouse`, `hardware`";
constexpr std::string_view kBareInputKind = "unit variant";
constexpr std::string_view kExpectedInputContent = "newtype variant";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kEofInValue = "EOF while parsing a value";
constexpr std::string_view kEofInObject = "EOF while parsing an object";

// "right_alt" -> "RightAlt", "x_button1" -> "XButton1": the debug names are the JSON names'
// words in upper camel case.
std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a lower-case ASCII letter at the start of a word changes. Any other character there
    // still ends the word start, so a_1b becomes A1b.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// Keeps the order of the name table, which lets callers index the result with the enum's value.
template <class E, std::size_t N>
std::array<std::string, N> debug_names_of(const json::Names<E, N>& names) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = camel_case(names.names[i]);
  return out;
}

// Sets kind only when the key matches a known name; otherwise the reader carries the failure and
// kind is unchanged.
bool read_input_kind(json::Reader& reader, std::size_t& kind) {
  std::string key;
  if (!reader.read_string(key, "variant identifier")) return false;
  for (std::size_t i = 0; i < kInputKinds.size(); ++i) {
    if (kInputKinds[i] == key) {
      kind = i;
      return true;
    }
  }
  return reader.fail_data(fmt::format(fmt::runtime(kUnknownInputKind), key));
}

// Looks the name up and, on a miss, builds an error that lists every accepted name in table order.
template <class E, std::size_t N>
base::Result<E> match_name(const json::Names<E, N>& names, std::string_view name) {
  if (const auto value = names.find(name)) return *value;
  std::string text = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names.names[i]);
  }
  return base::Err(std::move(text));
}

}  // namespace

// Reads an input such as {"mouse":"x_button1"}. The value is assigned to out before the closing
// brace is checked, so out may already have changed when this returns false and is meaningful only
// on true.
bool BindingInputCodec::read(json::Reader& reader, BindingInput& out) const {
  const int c = reader.peek();
  if (c == '"') {
    std::string ignored;
    // The string is read before it is refused, so a malformed one is reported for its own fault
    // and not as a kind without content.
    if (!reader.read_string(ignored)) return false;
    return reader.invalid_type(kBareInputKind, kExpectedInputContent);
  }
  if (c != '{') {
    if (c == json::Reader::kEof) return reader.fail_at_next(kEofInValue);
    return reader.fail_at_next(kExpectedValue);
  }
  if (!reader.enter()) return false;
  // An empty object or a key that is not a string.
  if (reader.peek() != '"') return reader.invalid_type("variant identifier");
  std::size_t kind = 0;
  if (!read_input_kind(reader, kind) || !reader.expect_colon()) return false;
  if (kind == kKeyboardKind) {
    static constexpr auto kChord = json::default_codec<KeyChord>();
    KeyChord chord;
    if (!kChord.read(reader, chord)) return false;
    out.value = chord;
  } else if (kind == kMouseKind) {
    static constexpr auto kButton = json::default_codec<MouseButton>();
    // The starting value is only a placeholder: it reaches out only after the codec has read a
    // button successfully.
    MouseButton button = MouseButton::XButton1;
    if (!kButton.read(reader, button)) return false;
    out.value = button;
  } else {
    std::uint8_t code = 0;
    if (!json::IntegerCodec<std::uint8_t>{}.read(reader, code)) return false;
    out.value = HardwareCode{code};
  }
  const int end = reader.peek();
  // Anything but the closing brace is an error, so a comma that starts a second key is refused
  // even if that key is a valid kind.
  if (end == '}') {
    reader.leave();
    return true;
  }
  if (end == json::Reader::kEof) return reader.fail(kEofInObject);
  return reader.fail(kExpectedValue);
}

void write_json(std::string& out, const KeyChord& chord) {
  json::ObjectWriter writer(out);
  writer.field("primary", chord.primary).field("secondary", chord.secondary);
  writer.end();
}

void write_json(std::string& out, const BindingInput& input) {
  json::ObjectWriter writer(out);
  if (const auto* chord = std::get_if<KeyChord>(&input.value)) {
    writer.field(kInputKinds[kKeyboardKind], *chord);
  } else if (const auto* button = std::get_if<MouseButton>(&input.value)) {
    writer.field(kInputKinds[kMouseKind], *button);
  } else {
    // The last branch assumes a HardwareCode. std::get would throw for any other alternative, so a
    // new input kind needs its own branch before this one.
    writer.field(kInputKinds[kHardwareKind], std::get<HardwareCode>(input.value).code);
  }
  writer.end();
}

void write_json(std::string& out, const Binding& binding) {
  json::ObjectWriter writer(out);
  writer.field("input", binding.input).field("role", binding.role);
  writer.end();
}

void write_json(std::string& out, const InputBindings& bindings) {
  json::ObjectWriter writer(out);
  writer.field("bindings", bindings.bindings);
  writer.end();
}

std::string serialize_input_bindings(const InputBindings& bindings) { return json::to_json(bindings); }
std::string serialize_binding(const Binding& binding) { return json::to_json(binding); }
std::string serialize_binding_input(const BindingInput& input) { return json::to_json(input); }
std::string serialize_key_name(KeyName key) { return json::to_json(key); }
std::string serialize_binding_role(BindingRole role) { return json::to_json(role); }

// Applies none of the binding rules itself; a list that parses may still be refused by
// validate_input_bindings.
base::Result<InputBindings> deserialize_input_bindings(std::string_view text) {
  return json::read<InputBindings>(text);
}

base::Result<Binding> deserialize_binding(std::string_view text) { return json::read<Binding>(text); }

base::Result<KeyChord> deserialize_key_chord(std::string_view text) { return json::read<KeyChord>(text); }

base::Result<BindingInput> read_binding_input(std::string_view text) { return json::read<BindingInput>(text); }

base::Result<KeyName> match_key_name(std::string_view name) { return match_name(kKeyNames, name); }

base::Result<BindingRole> match_binding_role(std::string_view name) { return match_name(kBindingRoleNames, name); }

std::string_view key_debug_name(KeyName key) {
  // Built once, on the first call, and kept for the life of the program, which is what keeps the
  // returned view valid. The at() call below throws for a value outside the table.
  static const auto kDebugNames = debug_names_of(kKeyNames);
  return kDebugNames.at(key_index(key));
}

std::string_view role_debug_name(BindingRole role) {
  static const auto kDebugNames = debug_names_of(kBindingRoleNames);
  return kDebugNames.at(static_cast<std::size_t>(role));
}

std::string_view mouse_button_debug_name(MouseButton button) {
  static const auto kDebugNames = debug_names_of(kMouseButtonNames);
  return kDebugNames.at(static_cast<std::size_t>(button));
}

std::string debug_text(const KeyChord& chord) {
  const std::string secondary =
      chord.secondary ? fmt::format("Some({})", key_debug_name(*chord.secondary)) : std::string("None");
  // Doubled braces print as single ones in fmt. RightAlt alone gives KeyChord { primary: RightAlt,
  // secondary: None }.
  return fmt::format("KeyChord {{ primary: {}, secondary: {} }}", key_debug_name(chord.primary), secondary);
}

std::string debug_text(const BindingInput& input) {
  if (const auto* chord = std::get_if<KeyChord>(&input.value)) {
    return fmt::format("Keyboard({})", debug_text(*chord));
  }
  if (const auto* button = std::get_if<MouseButton>(&input.value)) {
    return fmt::format("Mouse({})", mouse_button_debug_name(*button));
  }
  return fmt::format("Hardware({})", static_cast<unsigned>(std::get<HardwareCode>(input.value).code));
}

}  // namespace voxella::model
