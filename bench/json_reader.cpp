// Reading stream server messages: our strict record reader against RapidJSON's DOM reader with
// the same fields pulled out, on a short frame and on a 4 KB frame, side by side. And a page's
// arguments object of 160,000 keys read whole as a value, against RapidJSON's DOM of it: the
// reader must stay linear in the number of members.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "model/recognition_answers.h"
#include "ratio_reporter.h"

namespace {

// Six of the seven members the RapidJSON side looks up are here; "stable" is absent, so one lookup
// fails.
std::string short_frame() {
  return R"({"type":"final","text":"今天下午三点开会，记得带上周的报告。","provider":"volc",)"
         R"("duration_ms":1830,"finish_to_final_ms":212,"x_tt_logid":"20240611abcdef0123"})";
}

// About 4 KB: a long transcript plus an unknown member the reader must skip.
std::string long_frame() {
  // size() counts bytes, not characters. The sentence has 22 characters of three UTF-8 bytes, 66
  // in all, so the loop stops after 46 copies at 3036 bytes and never cuts a character in half.
  std::string text;
  while (text.size() < 3000) text += "这是一段比较长的识别结果，用来测量读取速度。";
  std::string extra = "[";
  // Each element is 29 bytes, so 40 of them with 39 commas and the brackets add 1201 bytes,
  // bringing the frame to 4289. The std::string wrapper is needed because two character pointers
  // cannot be added.
  for (int i = 0; i < 40; ++i) extra += (i ? "," : "") + std::string(R"({"w":"词","s":0.12,"e":0.34})");
  extra += "]";
  return R"({"type":"partial","text":")" + text + R"(","stable":false,"words":)" + extra + "}";
}

// The frame arrives already built, so only reading it is timed. The message dies at the end of
// each pass, which puts freeing its strings inside the timing too.
void read_ours(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    auto message = voxella::model::deserialize_server_message(frame);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// kParseValidateEncodingFlag checks UTF-8 as our reader always does; the default does not.
template <unsigned kParseFlags>
void read_rapidjson(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    // A fresh document per pass charges RapidJSON for allocating and freeing its tree, as the
    // other reader pays for its message. A reused document would keep the earlier trees in its
    // pool and grow with each parse.
    rapidjson::Document doc;
    doc.Parse<kParseFlags>(frame.data(), frame.size());
    voxella::model::ServerMessage message;
    // FindMember may only be called on an object, so this test must come before the lookups. A
    // frame that fails it leaves the message at its defaults and is still counted.
    if (!doc.HasParseError() && doc.IsObject()) {
      // FindMember compares names one after another, so an absent member costs a scan of the whole
      // object. The long frame has four members and lacks four of the seven wanted.
      if (auto it = doc.FindMember("type"); it != doc.MemberEnd() && it->value.IsString()) {
        // The text is copied because the message must not point into the document; the explicit
        // length saves a search for the terminator.
        message.type.assign(it->value.GetString(), it->value.GetStringLength());
      }
      if (auto it = doc.FindMember("text"); it != doc.MemberEnd() && it->value.IsString()) {
        message.text.emplace(it->value.GetString(), it->value.GetStringLength());
      }
      if (auto it = doc.FindMember("stable"); it != doc.MemberEnd() && it->value.IsBool()) {
        message.stable = it->value.GetBool();
      }
      if (auto it = doc.FindMember("provider"); it != doc.MemberEnd() && it->value.IsString()) {
        message.provider.emplace(it->value.GetString(), it->value.GetStringLength());
      }
      if (auto it = doc.FindMember("duration_ms"); it != doc.MemberEnd() && it->value.IsUint64()) {
        message.duration_ms = it->value.GetUint64();
      }
      if (auto it = doc.FindMember("finish_to_final_ms"); it != doc.MemberEnd() && it->value.IsUint64()) {
        message.finish_to_final_ms = it->value.GetUint64();
      }
      if (auto it = doc.FindMember("x_tt_logid"); it != doc.MemberEnd() && it->value.IsString()) {
        message.x_tt_logid.emplace(it->value.GetString(), it->value.GetStringLength());
      }
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// {"k0":0,"k1":1,...}
std::string wide_object(int keys) {
  // Keys are distinct and the values are their own indexes. Ten keys give 71 bytes, 160,000 give
  // 2,497,781, and zero would give "{}".
  std::string out = "{";
  for (int i = 0; i < keys; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return out + "}";
}

void read_value_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = voxella::base::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_value_rapidjson(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr int kWideKeys = 160000;
// The baseline for growth: the wide object has 16,000 times as many keys, so quadratic work per
// member would show as a ratio far beyond that.
constexpr int kNarrowKeys = 10;

void BM_Args160kKeys_Ours(benchmark::State& state) { read_value_ours(state, wide_object(kWideKeys)); }
void BM_Args160kKeys_RapidJson(benchmark::State& state) { read_value_rapidjson(state, wide_object(kWideKeys)); }
void BM_Args10Keys_Ours(benchmark::State& state) { read_value_ours(state, wide_object(kNarrowKeys)); }

constexpr unsigned kRapidDefault = rapidjson::kParseDefaultFlags;
// Added to the default flags, so the two RapidJSON variants differ in the encoding check alone.
constexpr unsigned kRapidUtf8 = rapidjson::kParseDefaultFlags | rapidjson::kParseValidateEncodingFlag;

void BM_ServerMessage200B_Ours(benchmark::State& state) { read_ours(state, short_frame()); }
void BM_ServerMessage200B_RapidJson(benchmark::State& state) { read_rapidjson<kRapidDefault>(state, short_frame()); }
void BM_ServerMessage200B_RapidJsonUtf8(benchmark::State& state) { read_rapidjson<kRapidUtf8>(state, short_frame()); }
void BM_ServerMessage4KB_Ours(benchmark::State& state) { read_ours(state, long_frame()); }
void BM_ServerMessage4KB_RapidJson(benchmark::State& state) { read_rapidjson<kRapidDefault>(state, long_frame()); }
void BM_ServerMessage4KB_RapidJsonUtf8(benchmark::State& state) { read_rapidjson<kRapidUtf8>(state, long_frame()); }

BENCHMARK(BM_ServerMessage200B_Ours);
BENCHMARK(BM_ServerMessage200B_RapidJson);
BENCHMARK(BM_ServerMessage200B_RapidJsonUtf8);
BENCHMARK(BM_ServerMessage4KB_Ours);
BENCHMARK(BM_ServerMessage4KB_RapidJson);
BENCHMARK(BM_ServerMessage4KB_RapidJsonUtf8);
BENCHMARK(BM_Args160kKeys_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Args160kKeys_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Args10Keys_Ours);

}  // namespace

int main(int argc, char** argv) {
  // The names must equal the registered ones exactly. These benchmarks set no arguments, iteration
  // count or real time, so their names carry no suffix.
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"ours/rapidjson 200B", "BM_ServerMessage200B_Ours", "BM_ServerMessage200B_RapidJson"},
       {"ours/rapidjson+utf8 200B", "BM_ServerMessage200B_Ours", "BM_ServerMessage200B_RapidJsonUtf8"},
       {"ours/rapidjson 4KB", "BM_ServerMessage4KB_Ours", "BM_ServerMessage4KB_RapidJson"},
       {"ours/rapidjson+utf8 4KB", "BM_ServerMessage4KB_Ours", "BM_ServerMessage4KB_RapidJsonUtf8"},
       {"ours/rapidjson 160k keys", "BM_Args160kKeys_Ours", "BM_Args160kKeys_RapidJson"},
       {"ours 160k keys/10 keys", "BM_Args160kKeys_Ours", "BM_Args10Keys_Ours"}});
}
