/*
 * Fixes the JSON form of input bindings and the debug texts of bindings and hotkeys. The writer is
 * checked against literal strings, and the reader against expected values and fault messages, so a
 * mistake shared by both cannot cancel itself out in a round trip. The reader takes several looser
 * spellings, but the writer has a single form for each value. Reading covers structure and names
 * only; whether the bindings make sense together is left to the validator.
 */
#include "model/input_bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "model/hotkey_bindings.h"

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

// Used as expected output and as input, so it must match the writer exactly: no white space, and a
// null secondary spelled out. It covers a single key, a chord, a mouse button and a hardware code.
constexpr std::string_view kExampleLine =
    R"({"bindings":[{"input":{"keyboard":{"primary":"right_alt","secondary":null}},"role":"speak"},)"
    R"({"input":{"keyboard":{"primary":"right_ctrl","secondary":"right_shift"}},"role":"translate"},)"
    R"({"input":{"mouse":"x_button1"},"role":"speak"},{"input":{"hardware":7},"role":"ask"}]})";

// The fault text without its " at line {} column {}" suffix.
std::string message_of(const std::string& error) {
  // Searches from the end so that only the last position suffix is cut, even if the quoted part of
  // a message holds the same words. A message without a suffix comes back unchanged.
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

// Built from the key table itself, so expected messages follow it when a name is added. It cannot
// notice a wrong order in the table, which is why fixed names and indices are checked separately.
std::string all_key_names_listed() {
  std::string text;
  for (std::size_t i = 0; i < kKeyNameCount; ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(kKeyNames.names[i]) + "`";
  }
  return text;
}

// Writing and reading are each compared with an independent value before the value that was read
// is written again.
TEST(InputBindingsJson, ExampleLineRoundTripsByteForByte) {
  const InputBindings example{{
      {BindingInput::key(KeyName::RightAlt), BindingRole::Speak},
      {BindingInput::chord(KeyName::RightCtrl, KeyName::RightShift), BindingRole::Translate},
      {BindingInput::mouse(MouseButton::XButton1), BindingRole::Speak},
      {BindingInput::hardware(7), BindingRole::Ask},
  }};
  EXPECT_EQ(serialize_input_bindings(example), kExampleLine);

  auto read = deserialize_input_bindings(kExampleLine);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, example);
  EXPECT_EQ(serialize_input_bindings(*read), kExampleLine);
}

// Hardware codes are checked at both ends of their range, 0 and 255. An empty list is still
// written as an array, not left out.
TEST(InputBindingsJson, WritesEachValueInItsOneForm) {
  EXPECT_EQ(serialize_input_bindings({}), R"({"bindings":[]})");
  EXPECT_EQ(serialize_binding({BindingInput::mouse(MouseButton::Middle), BindingRole::Send}),
            R"({"input":{"mouse":"middle"},"role":"send"})");
  EXPECT_EQ(serialize_binding_input(BindingInput::hardware(255)), R"({"hardware":255})");
  EXPECT_EQ(serialize_binding_input(BindingInput::hardware(0)), R"({"hardware":0})");
  EXPECT_EQ(serialize_key_name(KeyName::F24), R"("f24")");
  EXPECT_EQ(serialize_key_name(KeyName::NumpadDecimal), R"("numpad_decimal")");
  EXPECT_EQ(serialize_binding_role(BindingRole::Undo), R"("undo")");
}

// The index is the name's position in a table of 100, from right_alt at 0 to left_cmd at 99. A
// name inserted in the middle moves all later ones and fails here.
TEST(InputBindingsJson, KeyNamesHaveTheirFixedIndices) {
  struct Case {
    std::string_view name;
    int index;
  };
  // Runs are checked at their ends: digit0 is 21 and digit9 is 30, a is 31 and z is 31 + 25 = 56,
  // f1 is 57 and f24 is 57 + 23 = 80.
  const Case cases[] = {
      {"right_alt", 0},  {"left_shift", 5}, {"arrow_left", 6},   {"page_down", 20},      {"digit0", 21},
      {"digit9", 30},    {"a", 31},         {"x", 54},           {"y", 55},              {"z", 56},
      {"f1", 57},        {"f24", 80},       {"caps_lock", 81},   {"numpad0", 82},        {"numpad9", 91},
      {"numpad_add", 92}, {"numpad_decimal", 96}, {"fn", 97},     {"right_cmd", 98},      {"left_cmd", 99},
  };
  for (const auto& c : cases) {
    auto key = match_key_name(c.name);
    ASSERT_TRUE(key.ok()) << c.name;
    EXPECT_EQ(key_index(*key), c.index) << c.name;
  }
  // Every name matches to its own position.
  for (std::size_t i = 0; i < kKeyNameCount; ++i) {
    // A name that stood twice in the table would fail at one of its two positions, so this also
    // shows that the names are unique.
    auto key = match_key_name(kKeyNames.names[i]);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key_index(*key), i);
  }
}

// Matching is case-sensitive, so F1 and Speak are refused although f1 and speak exist. Text
// equality with the whole list keeps the message in step with the table.
TEST(InputBindingsJson, UnknownNamesListEveryNameInOrder) {
  const std::string all_keys = all_key_names_listed();
  EXPECT_EQ(match_key_name("F1").error(), "unknown variant `F1`, expected one of " + all_keys);
  EXPECT_EQ(match_binding_role("Speak").error(),
            "unknown variant `Speak`, expected one of `speak`, `ask`, `translate`, `undo`, `send`");

  // Matching a bare name gives no position, but the same fault raised while reading JSON does, so
  // the suffix is stripped before comparing.
  auto chord = deserialize_key_chord(R"({"primary":"f25"})");
  ASSERT_FALSE(chord.ok());
  EXPECT_EQ(message_of(chord.error()), "unknown variant `f25`, expected one of " + all_keys);
  // The 100-name list starts and ends where it must.
  EXPECT_NE(all_keys.find("`right_alt`, `left_alt`"), std::string::npos);
  // Literal names are needed here, because the other expectations are generated from the table and
  // would change along with it.
  EXPECT_TRUE(all_keys.ends_with("`numpad_decimal`, `fn`, `right_cmd`, `left_cmd`"));
}

// These forms must keep reading even though the writer does not produce them.
TEST(InputBindingsJson, ReaderAcceptsTheLenientForms) {
  struct Case {
    std::string_view text;
    InputBindings expected;
  };
  // The object form of a chord may leave out secondary, but the array form must hold both
  // elements, with null for a single key. An unknown member is skipped together with its nested
  // value, as the x member shows.
  const Case cases[] = {
      {R"({"bindings":[]})", {}},
      {R"({"bindings":[{"input":{"keyboard":{"primary":"right_alt"}},"role":"speak"}]})",
       {{{BindingInput::key(KeyName::RightAlt), BindingRole::Speak}}}},
      // Members in any order, white space, unknown keys skipped, object form of a name.
      {" { \"x\" : [1,{\"y\":null}], \"bindings\" : [ { \"role\" : {\"speak\":null} ,"
       " \"input\" : { \"keyboard\" : { \"secondary\" : null , \"primary\" : \"f24\" } } } ] } ",
       {{{BindingInput::key(KeyName::F24), BindingRole::Speak}}}},
      // Array forms of a binding and of a chord.
      {R"({"bindings":[[{"mouse":"middle"},"speak"],[{"keyboard":["right_ctrl","arrow_left"]},"undo"]]})",
       {{{BindingInput::mouse(MouseButton::Middle), BindingRole::Speak},
         {BindingInput::chord(KeyName::RightCtrl, KeyName::ArrowLeft), BindingRole::Undo}}}},
      {R"({"bindings":[{"input":{"keyboard":["right_ctrl",null]},"role":"ask"}]})",
       {{{BindingInput::key(KeyName::RightCtrl), BindingRole::Ask}}}},
      {R"({"bindings":[{"input":{"hardware":255},"role":"ask"}]})",
       {{{BindingInput::hardware(255), BindingRole::Ask}}}},
      // Meaning is not the reader's business: a chord of one key twice and a duplicate read.
      {R"({"bindings":[{"input":{"keyboard":{"primary":"right_ctrl","secondary":"right_ctrl"}},"role":"speak"},)"
       R"({"input":{"keyboard":{"primary":"right_ctrl","secondary":"right_ctrl"}},"role":"ask"}]})",
       {{{BindingInput::chord(KeyName::RightCtrl, KeyName::RightCtrl), BindingRole::Speak},
         {BindingInput::chord(KeyName::RightCtrl, KeyName::RightCtrl), BindingRole::Ask}}}},
  };
  for (const auto& c : cases) {
    auto read = deserialize_input_bindings(c.text);
    ASSERT_TRUE(read.ok()) << c.text << " -> " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }

  // A single key written back keeps "secondary":null.
  auto single = deserialize_binding(R"({"input":{"keyboard":{"primary":"right_alt"}},"role":"speak"})");
  // Stops here on a failed read, because the value is dereferenced on the next line.
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(serialize_binding(*single),
            R"({"input":{"keyboard":{"primary":"right_alt","secondary":null}},"role":"speak"})");
}

// The wording of a fault is compared exactly, so rephrasing a reader message counts as a change in
// behaviour.
TEST(InputBindingsJson, ReaderRefusesWithTheExactFault) {
  const std::string roles = "`speak`, `ask`, `translate`, `undo`, `send`";
  struct Case {
    std::string_view binding;  // one binding, read inside a list
    std::string fault;
  };
  // When both members are missing, input is the one reported. A hardware code must be written as
  // an integer from 0 to 255: 256 and -1 are bad values, whereas 3.0 and 1e2 are bad types even
  // though they are whole numbers, and 1e2 is echoed as 100.0. In an array binding the first
  // element is read as the input, so a lone "speak" fails as an input form before the length
  // matters.
  const Case cases[] = {
      {R"({"role":"speak"})", "missing field `input`"},
      {R"({})", "missing field `input`"},
      {R"({"input":{"mouse":"middle"}})", "missing field `role`"},
      {R"({"input":{"mouse":"middle"},"role":"Speak"})", "unknown variant `Speak`, expected one of " + roles},
      {R"({"input":{"mouse":"middle"},"role":{"speak":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"input":{"mouse":"middle"},"role":{"speak":null,"ask":null}})", "expected value"},
      {R"({"input":{"mouse":"middle"},"role":5})", "expected value"},
      {R"({"input":{"mouse":"middle"},"role":null})", "expected value"},
      {R"({"input":{"mouse":"middle"},"role":["speak"]})", "expected value"},
      {R"({"input":{"mouse":"middle"},"role":true})", "expected value"},
      {R"({"input":"keyboard","role":"speak"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"input":{"keyboard":{"primary":"a"},"mouse":"middle"},"role":"speak"})", "expected value"},
      {R"({"input":{"touch":1},"role":"speak"})",
       "unknown variant `touch`, expected one of `keyboard`, `mouse`, `hardware`"},
      {R"({"input":{},"role":"speak"})", "expected value"},
      {R"({"input":5,"role":"speak"})", "expected value"},
      {R"({"input":{"hardware":256},"role":"ask"})", "invalid value: integer `256`, expected u8"},
      {R"({"input":{"hardware":-1},"role":"ask"})", "invalid value: integer `-1`, expected u8"},
      {R"({"input":{"hardware":3.0},"role":"ask"})", "invalid type: floating point `3.0`, expected u8"},
      {R"({"input":{"hardware":1e2},"role":"ask"})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"input":{"hardware":"7"},"role":"ask"})", "invalid type: string \"7\", expected u8"},
      {R"({"input":{"mouse":"x_button3"},"role":"speak"})",
       "unknown variant `x_button3`, expected one of `x_button1`, `x_button2`, `middle`"},
      {R"({"input":{"keyboard":{"primary":"F1"}},"role":"speak"})",
       "unknown variant `F1`, expected one of " + all_key_names_listed()},
      {R"({"input":{"keyboard":{"secondary":"a"}},"role":"speak"})", "missing field `primary`"},
      {R"({"input":{"keyboard":["right_ctrl"]},"role":"speak"})",
       "invalid length 1, expected struct KeyChord with 2 elements"},
      {R"({"input":{"keyboard":"right_ctrl"},"role":"speak"})",
       "invalid type: string \"right_ctrl\", expected struct KeyChord"},
      {R"(["speak"])", "invalid type: unit variant, expected newtype variant"},
      {R"([{"mouse":"middle"}])", "invalid length 1, expected struct Binding with 2 elements"},
  };
  for (const auto& c : cases) {
    // The row's binding is placed second, behind a good one, so a fault must surface from inside a
    // list that has already been partly read.
    const std::string text = R"({"bindings":[{"input":{"mouse":"middle"},"role":"speak"},)" + std::string(c.binding) +
                             "]}";
    auto read = deserialize_input_bindings(text);
    ASSERT_FALSE(read.ok()) << text;
    // Positions are left out of the comparison; they depend on the length of the surrounding text.
    EXPECT_EQ(message_of(read.error()), c.fault) << text;
  }
}

// Covers faults outside a single binding. The bindings member is required, must be an array and
// may appear once: a repeat is refused even when both arrays are empty, unlike unknown members,
// which are skipped.
TEST(InputBindingsJson, WholeTextRules) {
  struct Case {
    std::string_view text;
    std::string_view fault;
  };
  const Case cases[] = {
      {"{}", "missing field `bindings`"},
      {R"({"bindings":null})", "invalid type: null, expected a sequence"},
      {R"({"bindings":[]} {"bindings":[]})", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"bindings":[{"input":{"mouse":"middle")", "EOF while parsing an object"},
      {R"({"bindings":[],"bindings":[]})", "duplicate field `bindings`"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_input_bindings(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(message_of(read.error()), c.fault) << c.text;
    // Even empty input must carry a position. The line is 1 throughout because none of the texts
    // holds a line break.
    EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  }
}

// Validation messages embed these texts, so a change here also changes the expected errors for
// duplicates and chords.
TEST(InputBindingsDebug, NamesChordsAndInputs) {
  struct Case {
    BindingInput input;
    std::string_view text;
  };
  const Case cases[] = {
      {BindingInput::key(KeyName::RightAlt), "Keyboard(KeyChord { primary: RightAlt, secondary: None })"},
      {BindingInput::chord(KeyName::RightCtrl, KeyName::ArrowLeft),
       "Keyboard(KeyChord { primary: RightCtrl, secondary: Some(ArrowLeft) })"},
      {BindingInput::chord(KeyName::LeftShift, KeyName::Digit0),
       "Keyboard(KeyChord { primary: LeftShift, secondary: Some(Digit0) })"},
      {BindingInput::mouse(MouseButton::XButton2), "Mouse(XButton2)"},
      {BindingInput::hardware(7), "Hardware(7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.input), c.text);

  // Debug names are separate from the JSON names: the key written as caps_lock in JSON is CapsLock
  // here.
  EXPECT_EQ(key_debug_name(KeyName::CapsLock), "CapsLock");
  EXPECT_EQ(key_debug_name(KeyName::NumpadAdd), "NumpadAdd");
  EXPECT_EQ(key_debug_name(KeyName::F24), "F24");
  EXPECT_EQ(key_debug_name(KeyName::A), "A");
  EXPECT_EQ(key_debug_name(KeyName::Fn), "Fn");
  EXPECT_EQ(key_debug_name(KeyName::RightCmd), "RightCmd");
  EXPECT_EQ(key_debug_name(KeyName::PageUp), "PageUp");
  EXPECT_EQ(role_debug_name(BindingRole::Translate), "Translate");
}

// Needed because hotkeys are free text: without escaping, a quote inside one would look like the
// end of the value.
TEST(HotkeyBindingsDebug, QuotesAndEscapesEachText) {
  EXPECT_EQ(debug_text(HotkeyBindings{"ctrl+shift+enter", "enter", "ctrl+z"}),
            R"(HotkeyBindings { main: "ctrl+shift+enter", send: "enter", undo: "ctrl+z" })");
  // The inputs are raw strings, so the first is the three characters a, quote, b, and the second
  // holds one backslash. Each gains one backslash in the output, and an empty text still shows its
  // pair of quotes.
  EXPECT_EQ(debug_text(HotkeyBindings{R"(a"b)", R"(c\d)", ""}),
            R"(HotkeyBindings { main: "a\"b", send: "c\\d", undo: "" })");
}

}  // namespace
}  // namespace voxella::model
