/*
 * Checks the readers that turn JSON answers from speech recognition into records: server messages,
 * proxy replies and errors, and the nested Deepgram response. Each reader returns a result that
 * holds either the record or an error text, so the tests check ok() before they look at a field or
 * the error. The fault tables compare the complete error text, position included, which makes
 * wording and column part of the contract. Records can arrive as an object or as an array of
 * values in field order, and the two forms treat missing values differently.
 */
#include "model/recognition_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

TEST(ServerMessageReader, ReadsFieldsAndSkipsUnknownMembers) {
  auto partial = deserialize_server_message(R"({"type":"partial","text":"测试"})");
  ASSERT_TRUE(partial.ok()) << partial.error();
  EXPECT_EQ(partial->type, "partial");
  EXPECT_EQ(partial->text, "测试");
  EXPECT_FALSE(partial->stable.has_value());

  // An explicit null reads the same as an absent key for an optional field.
  auto with_null = deserialize_server_message(R"({"type":"partial","text":"测试","stable":null})");
  ASSERT_TRUE(with_null.ok()) << with_null.error();
  EXPECT_FALSE(with_null->stable.has_value());

  auto ready = deserialize_server_message(R"({"type":"ready","request_id":"r1","extra":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_EQ(ready->request_id, "r1");

  // Blank space around the object is accepted. The unknown key "x" appears twice and passes,
  // because only known keys are checked for repeats; compare the duplicate "type" rows in the
  // fault table.
  auto final_message = deserialize_server_message(
      " {\"type\":\"final\",\"text\":\"a\\\"b\",\"provider\":\"p\",\"duration_ms\":1200,"
      "\"finish_to_final_ms\":0,\"x_tt_logid\":\"L\",\"x\":1,\"x\":2} \n");
  ASSERT_TRUE(final_message.ok()) << final_message.error();
  EXPECT_EQ(final_message->text, "a\"b");
  EXPECT_EQ(final_message->duration_ms, 1200u);
  // Comparing an optional with a plain value fails when it is empty, so this shows that a zero is
  // kept as a present value.
  EXPECT_EQ(final_message->finish_to_final_ms, 0u);
  EXPECT_EQ(final_message->x_tt_logid, "L");

  // The type is free text to the reader: "ping" is accepted, so whoever handles the message has to
  // deal with unfamiliar types.
  auto unknown_type = deserialize_server_message(R"({"type":"ping","stable":true})");
  ASSERT_TRUE(unknown_type.ok());
  EXPECT_EQ(unknown_type->stable, true);

  auto null_duration = deserialize_server_message(R"({"type":"final","duration_ms":null})");
  ASSERT_TRUE(null_duration.ok());
  EXPECT_FALSE(null_duration->duration_ms.has_value());
}

TEST(ServerMessageReader, ReadsTheArrayForm) {
  // Values are matched by position, so here index 0 is the type and index 2 the text. The array
  // must have exactly ten entries, with null standing in for the absent ones; nine or eleven are
  // refused in the table below.
  auto message = deserialize_server_message(R"(["final",null,"x",null,null,null,null,null,null,null])");
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(message->type, "final");
  EXPECT_EQ(message->text, "x");
  EXPECT_FALSE(message->request_id.has_value());
}

// The rows cover missing and repeated fields, wrong types, wrong lengths, and broken JSON syntax.
// Integer fields are strict: 1200.0 and 1.2e3 are refused although their value is whole, -0 counts
// as floating point, and 18446744073709551616, one above the u64 maximum, is reported as a
// floating point number. A repeat is detected by the key having been seen, so a second "stable" is
// refused even when the first was null.
TEST(ServerMessageReader, RefusesWithExactFaultTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is the number of characters consumed on the line when the fault is raised. In
  // {"type":null} the null ends at column 12, and that is what is reported. A sequence is refused
  // before its bracket is consumed, so {"type":[]} gives column 8, the colon. A missing field is
  // noticed only at the closing brace, which is column 12 for {"text":"x"}. A newline starts the
  // next line at column 0.
  const Case cases[] = {
      {R"({"text":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"final","type":"final"})", "duplicate field `type` at line 1 column 22"},
      // The second occurrence is refused before its value is read, even a broken one.
      {R"({"type":"a","type":)", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"a","stable":null,"stable":null})", "duplicate field `stable` at line 1 column 34"},
      {R"({"Type":"final"})", "missing field `type` at line 1 column 16"},
      {R"({"type":"final","duration_ms":1200.0})", "invalid type: floating point `1200.0`, expected u64 at line 1 column 36"},
      {R"({"type":"final","duration_ms":1.2e3})", "invalid type: floating point `1200.0`, expected u64 at line 1 column 35"},
      {R"({"type":"final","duration_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"type":"final","duration_ms":"1200"})", "invalid type: string \"1200\", expected u64 at line 1 column 36"},
      {R"({"type":"final","duration_ms":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 50"},
      {R"({"type":"final","duration_ms":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 32"},
      {R"({"type":"partial","stable":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"({"type":"partial","stable":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 33"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"type":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"("ready")", "invalid type: string \"ready\", expected struct ServerMessage at line 1 column 7"},
      {R"(["final",null,"x",null,null,null,null,null,null])",
       "invalid length 9, expected struct ServerMessage with 10 elements at line 1 column 47"},
      {R"(["final",null,"x",null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 54"},
      {R"({"type":"ready"} {"type":"ready"})", "trailing characters at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"type":"ready",})", "trailing comma at line 1 column 17"},
      {R"({"type":"ready")", "EOF while parsing an object at line 1 column 15"},
      {R"({"type" "ready"})", "expected `:` at line 1 column 9"},
      {R"({"type":"ready" "x":1})", "expected `,` or `}` at line 1 column 17"},
      {R"({type:"ready"})", "key must be a string at line 1 column 2"},
      {"{\"type\":\"re\nady\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"type":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"type":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"type":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"type":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"type":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"type":"ready)", "EOF while parsing a string at line 1 column 14"},
      {"{\"type\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"type":"a","x":[1,2,]})", "trailing comma at line 1 column 22"},
      {R"({"type":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"type":"a","x":[1,2)", "EOF while parsing a list at line 1 column 20"},
      {R"({"type":"a","x":nul})", "expected ident at line 1 column 20"},
      {R"({"type":"a","x":01})", "invalid number at line 1 column 18"},
      {R"({"type":"a","x":-})", "invalid number at line 1 column 18"},
      {R"({"type":"a","x":1.})", "invalid number at line 1 column 19"},
      {R"({"type":"a","x":'a'})", "expected value at line 1 column 17"},
      {R"({"type":"a","duration_ms":1e400})", "number out of range at line 1 column 31"},
      {R"({"type":"a","text":"x"}})", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto message = deserialize_server_message(c.text);
    // A row that is wrongly accepted ends the test here, because the next line needs an error to
    // read. A wrong error text only marks its row, and the loop goes on.
    ASSERT_FALSE(message.ok()) << c.text;
    EXPECT_EQ(message.error(), c.error) << c.text;
  }
}

TEST(ServerMessageReader, RecursionLimitCountsOnlyReadValues) {
  // A skipped member may nest far deeper than the limit.
  const std::size_t kDeep = 200000;
  // Skipping must not use call stack for each level: with 200000 nested arrays, a skipper that
  // recursed once per bracket would risk overflowing the stack instead of returning.
  const std::string skipped =
      R"({"type":"a","extra":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}";
  auto deep = deserialize_server_message(skipped);
  ASSERT_TRUE(deep.ok()) << deep.error();

  // The same depth with objects, where the skipper also has to handle a key and a colon at each
  // level. The lambda is called on the spot to build the nested text.
  const std::string skipped_objects = R"({"type":"a","extra":)" + [&] {
    std::string s;
    for (std::size_t i = 0; i < kDeep; ++i) s += R"({"k":)";
    s += "1";
    s += std::string(kDeep, '}');
    return s;
  }() + "}";
  ASSERT_TRUE(deserialize_server_message(skipped_objects).ok());

  const std::string unclosed = R"({"type":"a","extra":)" + std::string(kDeep, '[');
  auto broken = deserialize_server_message(unclosed);
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // error is a position that changes with kDeep.
  EXPECT_EQ(broken.error().rfind("EOF while parsing a list", 0), 0u) << broken.error();
}

TEST(AsrProxyReaders, ReadBodiesAndRefuseMissingFieldsInOrder) {
  // An empty text is a valid answer and differs from a missing one: the key must be present, but
  // its value may be "".
  auto empty_text = deserialize_asr_proxy_response(R"({"text":"","provider":"p"})");
  ASSERT_TRUE(empty_text.ok()) << empty_text.error();
  EXPECT_EQ(empty_text->text, "");
  EXPECT_EQ(empty_text->provider, "p");
  EXPECT_FALSE(empty_text->duration_ms.has_value());

  auto with_duration = deserialize_asr_proxy_response(R"(["t","p",7])");
  ASSERT_TRUE(with_duration.ok()) << with_duration.error();
  EXPECT_EQ(with_duration->duration_ms, 7u);

  struct Case {
    std::string text;
    std::string error;
  };
  // When several fields are missing, the first in record order is named, so {} reports "text" and
  // not "provider". The array form is stricter than the object form: the duration may be left out
  // of an object, but ["t","p"] is refused for having two of three values.
  const Case refused[] = {
      {R"({"provider":"p"})", "missing field `text` at line 1 column 16"},
      {"{}", "missing field `text` at line 1 column 2"},
      {R"({"text":"t"})", "missing field `provider` at line 1 column 12"},
      {R"(["t","p"])", "invalid length 2, expected struct AsrProxyResponse with 3 elements at line 1 column 8"},
  };
  for (const auto& c : refused) {
    auto body = deserialize_asr_proxy_response(c.text);
    ASSERT_FALSE(body.ok()) << c.text;
    EXPECT_EQ(body.error(), c.error) << c.text;
  }

  auto error_body = deserialize_asr_proxy_error(R"({"error":"timeout","code":null})");
  ASSERT_TRUE(error_body.ok()) << error_body.error();
  EXPECT_EQ(error_body->error, "timeout");
  EXPECT_FALSE(error_body->code.has_value());

  // The field "error" is required while "code" is optional, so a body that holds only a code is
  // refused.
  auto no_error = deserialize_asr_proxy_error(R"({"code":"E1"})");
  ASSERT_FALSE(no_error.ok());
  EXPECT_EQ(no_error.error(), "missing field `error` at line 1 column 13");
}

TEST(DeepgramReader, ReadsNestedRecordsWithTheirDefaults) {
  auto none = deserialize_deepgram_response(R"({"metadata":{"x":[1,2]}})");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->results.has_value());

  auto null_results = deserialize_deepgram_response(R"({"results":null})");
  ASSERT_TRUE(null_results.ok());
  EXPECT_FALSE(null_results->results.has_value());

  auto no_channels = deserialize_deepgram_response(R"({"results":{"channels":[]}})");
  ASSERT_TRUE(no_channels.ok());
  // The asserts on has_value() guard the dereferences that follow. An empty channel list is a
  // present result with nothing in it, unlike the null results above.
  ASSERT_TRUE(no_channels->results.has_value());
  EXPECT_TRUE(no_channels->results->channels.empty());

  // An alternative without a transcript reads as an empty string, in the object form {} as well as
  // in the array form [] further down. Code that takes the first alternative therefore cannot tell
  // silence from a missing transcript.
  auto empty_alternative = deserialize_deepgram_response(R"({"results":{"channels":[{"alternatives":[{}]}]}})");
  ASSERT_TRUE(empty_alternative.ok()) << empty_alternative.error();
  ASSERT_EQ(empty_alternative->results->channels.at(0).alternatives.size(), 1u);
  EXPECT_EQ(empty_alternative->results->channels[0].alternatives[0].transcript, "");

  auto array_alternative = deserialize_deepgram_response(R"({"results":{"channels":[{"alternatives":[[],["hi"]]}]}})");
  ASSERT_TRUE(array_alternative.ok()) << array_alternative.error();
  EXPECT_EQ(array_alternative->results->channels[0].alternatives[1].transcript, "hi");

  auto full = deserialize_deepgram_response(
      R"({"results":{"channels":[{"alternatives":[{"transcript":"你好","confidence":0.9,"words":[]}]}]}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->results->channels[0].alternatives[0].transcript, "你好");

  struct Case {
    std::string text;
    std::string error;
  };
  // The default covers an absent transcript only, so an explicit null is refused. "channels" and
  // "alternatives" have no default. A nested array with too many values is reported as trailing
  // characters at the first surplus one: in [["a","b"]] that is where "b" starts, column 47.
  const Case refused[] = {
      {R"({"results":{}})", "missing field `channels` at line 1 column 13"},
      {R"({"results":{"channels":null}})", "invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"results":{"channels":[{}]}})", "missing field `alternatives` at line 1 column 26"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":null}]}]}})",
       "invalid type: null, expected a string at line 1 column 59"},
      {R"({"results":[]})", "invalid length 0, expected struct DeepgramResults with 1 element at line 1 column 12"},
      {R"({"results":{"channels":[{"alternatives":[["a","b"]]}]}})", "trailing characters at line 1 column 47"},
  };
  for (const auto& c : refused) {
    auto body = deserialize_deepgram_response(c.text);
    ASSERT_FALSE(body.ok()) << c.text;
    EXPECT_EQ(body.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace voxella::model
