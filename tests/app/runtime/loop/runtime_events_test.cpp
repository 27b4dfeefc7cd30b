/*
 * Pins the events the runtime sends to its pages: the exact JSON of the payloads, the window an
 * event is addressed to, and what happens when an emit is refused. The last test checks the
 * program's source text instead of its behaviour. It reads the C++ files, collects the event-name
 * constants, finds the emit calls, splits their arguments and requires the names it recognises to
 * be in the reserved or the shared list.
 */
#include "app/runtime/loop/runtime_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/runtime_fakes.h"
#include "support/source_tree.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

TEST(RuntimeEvents, PayloadsAreWrittenByteForByte) {
  struct Case {
    std::string payload;
    std::string json;
  };
  // Whole strings are compared, so the order of the keys counts, a missing value has to be written
  // as null, quotes inside a message have to be escaped, and Chinese text has to stay as plain
  // UTF-8.
  const Case cases[] = {
      {task_state_changed_payload("recording", "trace-1", Domain::CustomerService, PressType::HelpMeDo),
       R"({"state":"recording","trace_id":"trace-1","domain":"customer_service","press_type":"help_me_do"})"},
      {task_state_changed_payload("idle", "", std::nullopt, std::nullopt),
       R"({"state":"idle","trace_id":"","domain":null,"press_type":null})"},
      {waiting_insert_changed_payload(true, 12, DisplaySurface::ResultCard),
       R"({"has_pending":true,"text_chars":12,"display_surface":"result_card"})"},
      {waiting_insert_changed_payload(false, std::nullopt, DisplaySurface::FeedbackCard),
       R"({"has_pending":false,"text_chars":null,"display_surface":"feedback_card"})"},
      {error_notice_payload("ERR_UNDO_001", "撤销失败：\"文本\"已变化"),
       R"({"code":"ERR_UNDO_001","message":"撤销失败：\"文本\"已变化"})"},
      {permission_guidance_payload(kMicrophonePermission), R"({"kind":"microphone"})"},
      {result_card_insert_failed_payload(1300), R"({"text_chars":1300})"},
      {auto_dict_learned_payload(-3, "扣子", "Coze"), R"({"entry_id":-3,"wrong_term":"扣子","correct_term":"Coze"})"},
      {preferences_changed_payload({"style_preference", "length_hint"}),
       R"({"keys":["style_preference","length_hint"]})"},
      {preferences_changed_payload({}), R"({"keys":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.payload, c.json);
}

// The error notice is addressed to no window in particular, while the card event has to name the
// result card's window; the payload passes through unchanged.
TEST(RuntimeEvents, BroadcastAndResultCardRouting) {
  testing::FakeEmitter app;
  emit_error_notice(app, "ERR_SND_001", "发送失败");
  emit_result_card_event(app, kResultCardInsertFailedEvent, result_card_insert_failed_payload(3));
  ASSERT_EQ(app.sent.size(), 2U);
  EXPECT_EQ(app.sent[0], (testing::Emitted{"", "error_notice", R"({"code":"ERR_SND_001","message":"发送失败"})"}));
  EXPECT_EQ(app.sent[1], (testing::Emitted{"result-card", "result_card_insert_failed", R"({"text_chars":3})"}));
}

TEST(RuntimeEvents, RefusedEmitIsLoggedAndIgnored) {
  testing::FakeEmitter app;
  // From here on the fake turns emits down with this text, which has to reappear at the end of the
  // log lines.
  app.refusal = "window not found";
  base::CapturedLines lines;
  emit_permission_guidance(app, kMicrophonePermission);
  emit_result_card_event(app, kResultCardShowEvent, "{}");
  // One line for the broadcast and one for the addressed event, and neither call throws, so a
  // closed window cannot disturb the caller.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[runtime] emit event failed: event=permission_guidance_requested, err=window not found",
                               "[runtime] emit event failed: event=result_card_show, err=window not found"}));
}

// Every C++ source under src/, as text.
std::map<std::string, std::string> program_sources() {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test_support::source_tree() / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The arguments of a call whose text starts at `open` (just past its "("), split at the commas of
// its own level.
std::vector<std::string> call_arguments(const std::string& text, std::size_t open) {
  // The list starts with one empty argument, so a call without arguments gives one empty string
  // and back() is valid from the first character on. As an example, the text a, f(b, c), "x,y")
  // gives three arguments: the comma inside f stands at depth 1 and the last one inside quotes.
  std::vector<std::string> args(1);
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The backslash is added here and the character after it further down, without being looked
      // at, so an escaped quote does not end the literal.
      if (c == '\\') {
        args.back() += c;
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the call itself and ends the scan; a deeper one
      // only steps back out one level.
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      args.emplace_back();
      // Skips the append below, so the separating comma ends up in neither argument.
      continue;
    }
    // The test is needed when the text ends in a backslash, as the skip above has then moved the
    // index past the last character.
    if (i < text.size()) args.back() += text[i];
  }
  for (auto& a : args) {
    // An argument of nothing but blanks is emptied here, since npos erases to the end; in the next
    // line npos + 1 wraps to 0, which is harmless on an empty string.
    a.erase(0, a.find_first_not_of(" \n\t"));
    a.erase(a.find_last_not_of(" \n\t") + 1);
  }
  return args;
}

TEST(RuntimeEvents, EveryEventTheProgramEmitsIsOneOnlyTheProgramMaySend) {
  const auto sources = program_sources();
  // With a wrong source path there would be nothing to check and the loops below would pass
  // without looking at anything.
  ASSERT_FALSE(sources.empty());
  // The event-name constants of the whole program, by name.
  std::map<std::string, std::string> constants;
  // Captures the constant's name and its text. Only this spelling of a declaration is found, so an
  // event constant written in another way makes the lookup further down fail as soon as it is
  // emitted.
  const std::regex constant(R"re(constexpr std::string_view (k\w+) = "([^"]*)";)re");
  for (const auto& [path, text] : sources) {
    for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
      constants[(*it)[1]] = (*it)[2];
    }
  }
  const std::set<std::string> reserved(std::begin(kProgramEvents), std::end(kProgramEvents));
  const std::set<std::string> shared(std::begin(kSharedEvents), std::end(kSharedEvents));
  // Where a literal name stands among the arguments of each way the program emits.
  const std::map<std::string, std::size_t> event_argument = {
      {"emit", 0}, {"broadcast", 0}, {"emit_to", 1}, {"emit_event", 1}, {"emit_result_card_event", 1}};
  // The word boundary keeps out longer names that merely end in one of these, as an underscore
  // counts as a word character. The pattern also hits declarations and definitions, which drop out
  // later because their parameters are not names.
  const std::regex call(R"re(\b(emit|broadcast|emit_to|emit_event|emit_result_card_event)\()re");
  std::set<std::string> emitted;
  for (const auto& [path, text] : sources) {
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      const auto args = call_arguments(text, static_cast<std::size_t>(it->position(0) + it->length(0)));
      // The alternatives of the pattern and the keys of the table are the same five words, so at()
      // cannot throw; a new way to emit has to be added to both.
      const std::size_t at = event_argument.at((*it)[1]);
      // A name is a literal in the name's place, or a k...Event constant (possibly qualified) in
      // either of the first two places (helpers put the emitter first); anything else (a
      // parameter passed on, an asio cancellation) is not a name.
      std::vector<std::string> names;
      for (std::size_t i = 0; i < std::min<std::size_t>(args.size(), 2); ++i) {
        const std::string& arg = args[i];
        if (i == at && arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') {
          names.push_back(arg.substr(1, arg.size() - 2));
          continue;
        }
        // Keeps what follows the last colon, so a constant qualified with a namespace is looked up
        // by its bare name.
        const std::string bare = arg.substr(arg.rfind(':') == std::string::npos ? 0 : arg.rfind(':') + 1);
        if (!bare.starts_with("k") || !bare.ends_with("Event")) continue;
        const auto found = constants.find(bare);
        // Fatal, because the iterator is dereferenced next, and a name that cannot be resolved
        // must not slip through unchecked.
        ASSERT_NE(found, constants.end()) << path << " emits " << arg << ", a constant the test cannot find";
        names.push_back(found->second);
      }
      for (const std::string& name : names) {
        // Noted before the check, so the list below can tell whether the walk reached the known
        // emits.
        emitted.insert(name);
        EXPECT_TRUE(reserved.contains(name) || shared.contains(name))
            << path << " emits `" << name << "`, which a page could also send";
      }
    }
  }
  // The walk finds the emits it must (a broken walk would pass without them).
  for (const char* name : {"task_state_changed", "capsule_audio_level", "microphone_probe_level", "switch_to_tasks_tab",
                           "history_record_added", "debug_trace_updated", "help_me_do_task_upsert"}) {
    EXPECT_TRUE(emitted.contains(name)) << name;
  }
  // Every event constant the program declares is one of its own, too.
  for (const auto& [name, value] : constants) {
    // This also covers constants that no recognised call uses, which the walk over the calls would
    // miss.
    if (name.ends_with("Event")) {
      EXPECT_TRUE(reserved.contains(value) || shared.contains(value)) << name << " = " << value;
    }
  }
  // The pages' own events stay open to them.
  for (const char* name : {"agent_card_visibility", "auto_dict_undo_done", "interaction_sounds_changed"}) {
    // Reserving one of these names would shut the pages out of an event they send themselves.
    EXPECT_FALSE(reserved.contains(name)) << name;
  }
}

}  // namespace
}  // namespace voxella::app::runtime
