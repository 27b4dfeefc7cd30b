/*
 * Turns one YAML document into a tree of nodes and reads typed values out of it, with faults that
 * give a position and, below the root, a path. Parser pulls libyaml events, keeps the open
 * collections on a stack and attaches each finished node to its parent; an alias shares the
 * anchored node instead of copying it. Value then walks the tree and checks scalar text against
 * strict forms, while record matches mapping keys to Field readers that write into the caller's
 * variables. The first fault ends the read, and fields read before it keep their new values.
 */
#include "base/yaml/reader.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace voxella::base::yaml {
namespace {

constexpr std::string_view kUnknownAnchor = "unknown anchor";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kAliasLimit = "alias expansion limit exceeded";
constexpr std::string_view kKeyNotScalar = "a field name";

std::string at(Mark mark) { return fmt::format(" at line {} column {}", mark.line, mark.column); }

// libyaml counts lines and columns from 0; fault texts count from 1.
Mark to_mark(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// Fault texts end up in single log lines: keep quotes, backslashes and control bytes visible.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// ---- Parsing -----------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml reads this memory in place, so the text must stay alive until run() has returned.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<NodePtr> run();

 private:
  // A collection whose start event has come but whose end has not. In a mapping, pending_key holds
  // the key that still waits for its value.
  struct Frame {
    std::shared_ptr<Node> node;
    std::string anchor;
    NodePtr pending_key;
    std::size_t size = 1;    // nodes below and including this one, aliases expanded
    std::size_t height = 1;  // longest path down, aliases followed
  };
  // A finished node that aliases may name. Its measures are stored with it so that an alias needs
  // no new walk through the subtree.
  struct Anchored {
    NodePtr node;
    std::size_t size;
    std::size_t height;
  };

  Error syntax_error() const;
  Result<void> attach(NodePtr node, std::size_t size, std::size_t height);
  Result<void> open(NodeKind kind, const yaml_char_t* anchor, Mark mark);
  Result<void> close();

  yaml_parser_t parser_{};
  // The innermost open collection is last.
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  // Running total of the expanded sizes of all alias targets met so far; it is never reset within
  // a document.
  std::size_t alias_expansion_ = 0;
  NodePtr root_;
};

// Owns one libyaml event, so each way out of the parse loop frees it. live stays false until the
// parse call succeeds, because a failed call leaves no event to delete.
struct Event {
  yaml_event_t raw{};
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&raw);
  }
};

// Styles outside the four named ones count as Plain. The distinction matters later, since numbers
// are read from plain scalars only.
ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

Error Parser::syntax_error() const {
  // problem can be null, for instance when libyaml runs out of memory, hence the fallback text.
  std::string message = parser_.problem ? parser_.problem : "invalid YAML";
  // For errors in the raw input bytes libyaml supplies a byte offset; the other errors are located
  // by a line and column mark.
  if (parser_.error == YAML_READER_ERROR) {
    message += fmt::format(" at byte offset {}", parser_.problem_offset);
  } else {
    message += at(to_mark(parser_.problem_mark));
  }
  if (parser_.context) {
    message += fmt::format(", {}{}", parser_.context, at(to_mark(parser_.context_mark)));
  }
  return Err(std::move(message));
}

// Hands a finished node to the innermost open collection, or makes it the root when none is open.
// Inside a mapping, nodes arrive alternately as key and value: the first is parked in pending_key
// and the second completes the pair.
Result<void> Parser::attach(NodePtr node, std::size_t size, std::size_t height) {
  if (stack_.empty()) {
    root_ = std::move(node);
    return Ok();
  }
  Frame& parent = stack_.back();
  // Capping at one above the limit keeps an excessive size recognisable while nested aliases,
  // which multiply sizes, cannot overflow the sum.
  parent.size = std::min(parent.size + size, kMaxAliasExpansion + 1);
  parent.height = std::max(parent.height, height + 1);
  // The check in open() sees only collections being opened. An alias can bring in a deep subtree
  // without opening any, so height is tested here too, and close() passes it on to the enclosing
  // collections.
  if (parent.height > kMaxDepth) return Err(std::string(kRecursionLimit) + at(parent.node->mark));
  if (parent.node->kind == NodeKind::Sequence) {
    parent.node->items.push_back(std::move(node));
  } else if (!parent.pending_key) {
    parent.pending_key = std::move(node);
  } else {
    // Entries keep document order and repeated keys. Rejecting duplicates is left to the reader:
    // record() does so for its known fields, each_entry() passes them all on.
    parent.node->entries.emplace_back(std::move(parent.pending_key), std::move(node));
    parent.pending_key.reset();
  }
  return Ok();
}

Result<void> Parser::open(NodeKind kind, const yaml_char_t* anchor, Mark mark) {
  if (stack_.size() >= kMaxDepth) return Err(std::string(kRecursionLimit) + at(mark));
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->mark = mark;
  // The anchor name is copied because the event that owns it is deleted before the collection
  // ends.
  stack_.push_back(Frame{std::move(node), anchor ? reinterpret_cast<const char*>(anchor) : "", nullptr});
  return Ok();
}

// Needs an open frame, which libyaml ensures by pairing start and end events. The frame is popped
// before attach() runs, so that attach() finds the enclosing collection on top.
Result<void> Parser::close() {
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  // The anchor becomes visible only once its node is complete, so an alias can never name an
  // enclosing node and the tree stays acyclic.
  if (!frame.anchor.empty()) anchors_[frame.anchor] = Anchored{frame.node, frame.size, frame.height};
  return attach(std::move(frame.node), frame.size, frame.height);
}

Result<NodePtr> Parser::run() {
  std::size_t documents = 0;
  for (;;) {
    Event event;
    if (!yaml_parser_parse(&parser_, &event.raw)) return syntax_error();
    event.live = true;
    const yaml_event_t& e = event.raw;
    const Mark mark = to_mark(e.start_mark);
    Result<void> step = Ok();
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        // A stream that is empty or holds only comments brings no node. A bare "---" does bring
        // one, an empty plain scalar, and so counts as a document.
        if (!root_) return Err(std::string(kNoDocument));
        return root_;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return Err(std::string(kMoreThanOneDocument));
        break;
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->kind = NodeKind::Scalar;
        node->style = to_style(e.data.scalar.style);
        // The length is passed because a double-quoted scalar may contain a zero byte.
        node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node->mark = mark;
        // A scalar is complete at once, so its anchor can be registered here. A reused name
        // replaces the earlier node for later aliases; those already resolved keep the node they
        // got.
        if (e.data.scalar.anchor) {
          anchors_[reinterpret_cast<const char*>(e.data.scalar.anchor)] = Anchored{node, 1, 1};
        }
        step = attach(std::move(node), 1, 1);
        break;
      }
      case YAML_SEQUENCE_START_EVENT: step = open(NodeKind::Sequence, e.data.sequence_start.anchor, mark); break;
      case YAML_MAPPING_START_EVENT: step = open(NodeKind::Mapping, e.data.mapping_start.anchor, mark); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: step = close(); break;
      case YAML_ALIAS_EVENT: {
        auto found = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (found == anchors_.end()) return Err(std::string(kUnknownAnchor) + at(mark));
        // Charges the full expanded size at each use, as if the target were copied. A list of ten
        // scalars has size 11, so ten aliases to it add 110, and a list made of those aliases has
        // size 111 in turn.
        alias_expansion_ += found->second.size;
        if (alias_expansion_ > kMaxAliasExpansion) return Err(std::string(kAliasLimit) + at(mark));
        step = attach(found->second.node, found->second.size, found->second.height);
        break;
      }
      // Stream start and document end need no action.
      default: break;
    }
    if (!step) return std::move(step).take_error();
  }
}

// ---- Scalar forms ------------------------------------------------------------------------------

bool is_null_form(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_bool_form(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool all_digits(std::string_view s, int base) {
  // all_of is true for an empty range, so emptiness must be refused first.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [base](char c) {
    if (base == 2) return c == '0' || c == '1';
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 10) return c >= '0' && c <= '9';
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Digits and base of an accepted unsigned form, sign already removed.
std::optional<std::pair<std::string_view, int>> unsigned_digits(std::string_view s) {
  // A bare "0x" is too short for this branch and fails the decimal test below. "0x1F" yields the
  // digits "1F" and base 16.
  if (s.size() > 2 && s[0] == '0') {
    const int base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : s[1] == 'b' ? 2 : 0;
    if (base != 0) {
      if (!all_digits(s.substr(2), base)) return std::nullopt;
      return std::pair{s.substr(2), base};
    }
  }
  if (!all_digits(s, 10)) return std::nullopt;
  // A leading zero is refused, so 010 is read neither as 8 nor as 10; 0 alone passes.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return std::pair{s, 10};
}

// Accepts a minus sign although the unsigned readers do not, so that their faults can call -5 an
// integer.
bool is_integer_form(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return unsigned_digits(s).has_value();
}

bool is_special_real(std::string_view s) {
  static constexpr std::string_view kForms[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
                                                "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  return std::find(std::begin(kForms), std::end(kForms), s) != std::end(kForms);
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool is_decimal_form(std::string_view s) {
  // Cursor shared with the digits helper, which moves it over a run of digits and returns the
  // length of the run.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole_start = i;
  const std::size_t whole = digits();
  // 050 reads as octal to some YAML readers and decimal to others: refuse to guess.
  if (whole > 1 && s[whole_start] == '0') return false;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover text, such as the second point in 1.2.3, fails the whole form.
  return i == s.size();
}

// How a found value is named in "invalid type" and "invalid value" faults.
std::string describe(const Node& node) {
  if (node.kind == NodeKind::Sequence) return "sequence";
  if (node.kind == NodeKind::Mapping) return "map";
  const std::string& s = node.text;
  // Only plain scalars are sorted by form; a quoted "5" is named as a string. Integers are tested
  // before decimals because 5 fits both.
  if (node.style == ScalarStyle::Plain) {
    if (is_null_form(s)) return "unit value";
    if (is_bool_form(s)) return fmt::format("boolean `{}`", s);
    if (is_integer_form(s)) return fmt::format("integer `{}`", s);
    if (is_decimal_form(s) || is_special_real(s)) return fmt::format("floating point `{}`", s);
  }
  return fmt::format("string \"{}\"", escaped(s));
}

// A finite decimal that from_chars reports out of range is either too large or too small for a
// double; its decimal exponent tells which.
bool overflows_double(std::string_view s) {
  // Expects text that passed is_decimal_form, so s[0] exists and the exponent consists of digits.
  // For 12e400 position is 2 and the sum 402, too large; for 0.001e-400 position is -2 and the sum
  // -402, too small.
  long long exponent = 0;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  bool seen_point = false;
  bool found = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!found && s[i] == '0') {
      if (seen_point) --position;
      continue;
    }
    if (!found) found = true;
    if (!seen_point) ++position;
  }
  if (i < s.size()) {
    std::string_view e = s.substr(i + 1);
    bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    // The cap stops a very long exponent from overflowing the integer.
    for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // The sign alone decides, because the caller asks only about values already outside the range of
  // double, which lie far from 1. A zero has no significant digit and is never too large.
  return found && position + exponent > 0;
}

}  // namespace

// The parser is gone when this returns. The nodes hold their own copies of the scalar text, so the
// tree does not depend on the input staying alive.
Result<NodePtr> parse_document(std::string_view text) { return Parser(text).run(); }

// ---- Value -------------------------------------------------------------------------------------

Error Value::fault(std::string_view message) const {
  if (path_.empty()) return Err(fmt::format("{}{}", message, at(node_->mark)));
  return Err(fmt::format("{}: {}{}", path_, message, at(node_->mark)));
}

// Any scalar counts as text and comes back as its characters, so unquoted 5, true or null are
// accepted here as strings.
Result<std::string> Value::text() const {
  if (node_->kind != NodeKind::Scalar) return fault(fmt::format("invalid type: {}, expected a string", describe(*node_)));
  return node_->text;
}

Result<std::uint64_t> Value::unsigned_integer(std::uint64_t max, std::string_view expected) const {
  auto invalid_type = [&] { return fault(fmt::format("invalid type: {}, expected {}", describe(*node_), expected)); };
  if (node_->kind != NodeKind::Scalar || node_->style != ScalarStyle::Plain) return invalid_type();
  std::string_view s = node_->text;
  // Only a plus sign is dropped. A minus stays, fails unsigned_digits and is reported as a wrong
  // type, not as a value out of range.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto form = unsigned_digits(s);
  if (!form) return invalid_type();
  std::uint64_t value = 0;
  // from_chars takes neither a plus sign nor a base prefix, which is why both were removed before.
  const auto [ptr, ec] = std::from_chars(form->first.data(), form->first.data() + form->first.size(), value, form->second);
  // The number does not fit 64 bits, so there is no parsed value to show and the fault quotes the
  // source text. The check against max below prints the parsed number instead: 0x1FF read as u8 is
  // reported as 511.
  if (ec == std::errc::result_out_of_range) {
    return fault(fmt::format("invalid value: integer `{}`, expected {}", node_->text, expected));
  }
  if (value > max) return fault(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
  return value;
}

Result<std::uint8_t> Value::small_uint() const {
  auto v = unsigned_integer(std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!v) return std::move(v).take_error();
  // The limit passed above guarantees that this cast loses nothing.
  return static_cast<std::uint8_t>(*v);
}

Result<std::uint32_t> Value::uint32() const {
  auto v = unsigned_integer(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::move(v).take_error();
  return static_cast<std::uint32_t>(*v);
}

Result<float> Value::real() const {
  auto invalid_type = [&] { return fault(fmt::format("invalid type: {}, expected f32", describe(*node_))); };
  if (node_->kind != NodeKind::Scalar || node_->style != ScalarStyle::Plain) return invalid_type();
  const std::string& s = node_->text;
  if (is_special_real(s)) {
    if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos || s.find("NAN") != std::string::npos) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    return s[0] == '-' ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // Whole numbers such as 5 pass, but base prefixes do not: 0x10 is a wrong type here. Passing
  // also means the text is not empty, so digits[0] may be read.
  if (!is_decimal_form(s)) return invalid_type();
  std::string_view digits = s;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  auto too_large = [&] { return fault(fmt::format("invalid value: floating point `{}`, expected f32", s)); };
  if (ec == std::errc::result_out_of_range) {
    if (overflows_double(s)) return too_large();
    // The value was too close to zero for a double, so it is read as zero instead of being
    // refused.
    value = 0;
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return invalid_type();
  }
  // A value can fit a double and still exceed a float: 1e39 narrows to infinity and is refused as
  // too large. Infinity is accepted only when spelled out, as handled above.
  const float narrowed = static_cast<float>(negative ? -value : value);
  if (!std::isfinite(narrowed)) return too_large();
  return narrowed;
}

// Returns the position within names, so the caller's order of names gives the result its meaning.
// The match is exact and case-sensitive, and quoted text matches as well as plain.
Result<std::size_t> Value::variant(std::string_view type_name, std::span<const std::string_view> names) const {
  if (node_->kind != NodeKind::Scalar || node_->is_plain_empty()) {
    return fault(fmt::format("invalid type: {}, expected enum {}", describe(*node_), type_name));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == node_->text) return i;
  }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  return fault(fmt::format("unknown variant `{}`, expected {}", escaped(node_->text), expected));
}

Result<void> Value::each_item(const std::function<Result<void>(const Value&)>& read) const {
  // A plain empty value reads as a list without items, so read is never called.
  if (node_->is_plain_empty()) return Ok();
  if (node_->kind != NodeKind::Sequence) {
    return fault(fmt::format("invalid type: {}, expected a sequence", describe(*node_)));
  }
  for (std::size_t i = 0; i < node_->items.size(); ++i) {
    // Indexes in paths count from 0, so the third item of servers is servers[2]. The first failing
    // item stops the loop.
    auto r = read(child(*node_->items[i], fmt::format("{}[{}]", path_, i)));
    if (!r) return r;
  }
  return Ok();
}

Result<void> Value::each_entry(const std::function<Result<void>(const std::string&, const Value&)>& read) const {
  if (node_->is_plain_empty()) return Ok();
  if (node_->kind != NodeKind::Mapping) return fault(fmt::format("invalid type: {}, expected a map", describe(*node_)));
  for (const auto& [key_node, value_node] : node_->entries) {
    // The key is read under the path of its mapping, since it has no path of its own until its
    // text is known. A key that is a collection fails here.
    auto key = child(*key_node, path_).text();
    if (!key) return std::move(key).take_error();
    auto r = read(*key, child(*value_node, path_.empty() ? *key : fmt::format("{}.{}", path_, *key)));
    if (!r) return r;
  }
  return Ok();
}

Result<void> Value::record(std::string_view type_name, std::span<const Field> fields) const {
  // A plain empty value gets through and has no entries, so it succeeds when no field is required
  // and otherwise ends in the missing field fault below.
  if (node_->kind == NodeKind::Sequence || (node_->kind == NodeKind::Scalar && !node_->is_plain_empty())) {
    return fault(fmt::format("invalid type: {}, expected struct {}", describe(*node_), type_name));
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key_node, value_node] : node_->entries) {
    if (key_node->kind != NodeKind::Scalar) {
      return child(*key_node, path_).fault(fmt::format("invalid type: {}, expected {}", describe(*key_node), kKeyNotScalar));
    }
    const std::string& key = key_node->text;
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
    // Unknown keys are skipped with their values, and repeats among them go unnoticed.
    if (field == fields.end()) continue;
    const auto index = static_cast<std::size_t>(field - fields.begin());
    // Tested before the read, so a second occurrence cannot overwrite what the first one stored.
    if (seen[index]) return child(*key_node, path_).fault(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    auto r = field->read(child(*value_node, path_.empty() ? key : fmt::format("{}.{}", path_, key)));
    if (!r) return r;
  }
  // Runs after all entries, so a bad value is reported ahead of a missing field. The fault carries
  // the position of the record itself, as an absent key has none.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !seen[i]) return fault(fmt::format("missing field `{}`", fields[i].name));
  }
  return Ok();
}

Result<void> read_document(std::string_view text, const std::function<Result<void>(const Value&)>& read_root) {
  auto root = parse_document(text);
  if (!root) return std::move(root).take_error();
  // root owns the tree during this call and releases it on return, so read_root must copy out what
  // it wants to keep.
  return read_root(Value(**root, ""));
}

// ---- Field helpers -----------------------------------------------------------------------------

Field text_field(std::string_view name, Presence presence, std::string& out) {
  // The reader holds a reference to out, which must therefore outlive the Field. out is assigned
  // only after a successful read, so when the key is absent or its value faulty it keeps its
  // earlier content, which serves as the default for an optional field.
  return Field{name, presence, [&out](const Value& v) -> Result<void> {
                 auto text = v.text();
                 if (!text) return std::move(text).take_error();
                 out = std::move(*text);
                 return Ok();
               }};
}

Field text_list_field(std::string_view name, Presence presence, std::vector<std::string>& out) {
  // Elements follow the rule of text(): [1, true] gives the strings "1" and "true".
  return list_field<std::string>(name, presence, out, [](const Value& v, std::string& element) -> Result<void> {
    auto text = v.text();
    if (!text) return std::move(text).take_error();
    element = std::move(*text);
    return Ok();
  });
}

Field small_uint_field(std::string_view name, Presence presence, std::uint8_t& out) {
  // The reference to out brings the same lifetime rule as in text_field, here and in the two
  // helpers below.
  return Field{name, presence, [&out](const Value& v) -> Result<void> {
                 auto n = v.small_uint();
                 if (!n) return std::move(n).take_error();
                 out = *n;
                 return Ok();
               }};
}

Field uint32_field(std::string_view name, Presence presence, std::uint32_t& out) {
  return Field{name, presence, [&out](const Value& v) -> Result<void> {
                 auto n = v.uint32();
                 if (!n) return std::move(n).take_error();
                 out = *n;
                 return Ok();
               }};
}

Field real_field(std::string_view name, Presence presence, float& out) {
  // out may become infinite or NaN, because real() accepts .inf and .nan; a caller that needs a
  // finite number has to check for that.
  return Field{name, presence, [&out](const Value& v) -> Result<void> {
                 auto n = v.real();
                 if (!n) return std::move(n).take_error();
                 out = *n;
                 return Ok();
               }};
}

}  // namespace voxella::base::yaml
