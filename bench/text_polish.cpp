// Cost of fitting a dictated text to the caret context just before a paste: head and tail
// de-duplication, boundary polish and the final mark, on a long 1,200-character dictation against
// 200 characters on each side of the caret. Reported as time per call.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/utf8.h"
#include "core/refine/overlap_dedup.h"
#include "core/refine/rule_engine.h"

namespace {

using namespace voxella;

constexpr std::size_t kTextScalars = 1200;
constexpr std::size_t kContextScalars = 200;
constexpr std::u32string_view kSentence = U"我们明天下午三点在会议室讨论预算，请大家准时参加。";

std::string repeat_to(std::size_t scalars, std::u32string_view unit) {
  std::u32string out;
  while (out.size() < scalars) out += unit;
  out.resize(scalars);
  return base::utf8::encode(out);
}

struct Fixture {
  std::string before;
  std::string text;
  std::string after;
};

// With `overlapping`, the text repeats the end of the before text and the start of the after
// text, so both cuts and the position mapping run; without it the searches find nothing.
Fixture make_fixture(bool overlapping) {
  Fixture f;
  f.before = repeat_to(kContextScalars, U"上周的会议已经确定了方向 ");
  f.after = repeat_to(kContextScalars, U"会后整理纪要 ");
  std::string body = repeat_to(kTextScalars - 40, kSentence);
  if (overlapping) {
    f.text = std::string(base::utf8::last_scalars(f.before, 20)) + body +
             std::string(base::utf8::take_scalars(f.after, 20));
  } else {
    f.text = repeat_to(20, U"另外一件事 ") + body + repeat_to(20, U"就这样吧 ");
  }
  return f;
}

void fit_to_caret(benchmark::State& state, bool overlapping) {
  const Fixture f = make_fixture(overlapping);
  for (auto _ : state) {
    std::string out = core::dedup_overlap_head(f.before, f.text);
    out = core::dedup_overlap_tail(out, f.after);
    out = core::polish_context_boundary(std::string_view(f.before), out, std::string_view(f.after));
    out = core::polish_terminal_punctuation(out, core::InsertKind::Fragment);
    benchmark::DoNotOptimize(out);
  }
}

void BM_FitToCaretWithOverlap(benchmark::State& state) { fit_to_caret(state, true); }
void BM_FitToCaretWithoutOverlap(benchmark::State& state) { fit_to_caret(state, false); }

void BM_RuleEngine(benchmark::State& state) {
  const std::string text = repeat_to(kTextScalars, U"用react写一个json接口。。好的... ");
  const base::LineSink previous = base::set_line_sink([](std::string_view) {});
  for (auto _ : state) benchmark::DoNotOptimize(core::apply_rule_engine(text));
  base::set_line_sink(previous);
}

BENCHMARK(BM_FitToCaretWithOverlap)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FitToCaretWithoutOverlap)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RuleEngine)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
