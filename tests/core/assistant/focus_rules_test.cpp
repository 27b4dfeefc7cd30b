// Title normalisation and the fail-closed focus match.

#include "core/assistant/focus_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

constexpr std::string_view kUntitledCurrentLine = "[focus] fail-closed: target 有标题但 current 标题为空，拒绝匹配";

TEST(NormalizeWindowTitle, CutsShortSuffixesAndTrimsMarkers) {
  const std::string bytes39(39, 'x');
  const std::string bytes40(40, 'x');
  struct Case {
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"报告.docx - Word", "报告.docx"},
      {"a - b - App", "a - b"},  // only the last hyphen separator
      {"* notes.txt - Editor", "notes.txt"},
      {"x \xE2\x80\x94 y", "x"},  // em dash
      {"doc | " + bytes39, "doc"},
      {"doc | " + bytes40, "doc | " + bytes40},  // a long suffix belongs to the title
      {"doc - " + bytes40, "doc - " + bytes40},
      {" - \xE2\x97\x8F * ", ""},                        // only separators and markers
      {"\xE2\x80\xA2 draft \xE2\xAC\xA4", "draft"},      // bullet, black large circle
      {"\xE2\x97\x89\xE3\x80\x80plan\xC2\xA0", "plan"},  // fisheye, ideographic and no-break space
      {"Mail - Inbox | Work", "Mail"},                   // the hyphen cut first, then the bar has nothing to cut
      {"a | b - c", "a"},                                // hyphen, then bar, each on the previous result
      {"Notes - editor", "Notes"},                       // no case folding of what is kept
      {"README", "README"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_window_title(c.title), c.expected) << c.title;
}

TEST(FocusTargetMatches, ComparesExecutablesCaseInsensitivelyAndTitlesNormalised) {
  using model::FocusSnapshot;
  struct Case {
    const char* name;
    FocusSnapshot current;
    FocusSnapshot target;
    bool expected;
    bool logs_untitled;
  };
  const Case cases[] = {
      {"untitled target, any title", {"x.exe", "C:\\x.exe", "Other - X"}, {"x.exe", "C:\\x.exe", ""}, true, false},
      {"untitled target, untitled current", {"x.exe", "C:\\x.exe", ""}, {"x.exe", "C:\\x.exe", ""}, true, false},
      {"titled target, untitled current", {"x.exe", "C:\\x.exe", ""}, {"x.exe", "C:\\x.exe", "Doc - X"}, false, true},
      {"letter case of the path",
       {"x.exe", "c:\\apps\\x.exe", "Doc"},
       {"X.EXE", "C:\\APPS\\X.EXE", "Doc"},
       true,
       false},
      {"empty target executable", {"", "", ""}, {"", "", ""}, false, false},
      {"another program", {"y.exe", "C:\\y.exe", "Doc"}, {"x.exe", "C:\\x.exe", "Doc"}, false, false},
      {"same document, marker and suffix",
       {"x.exe", "C:\\x.exe", "* Doc - X"},
       {"x.exe", "C:\\x.exe", "Doc - X"},
       true,
       false},
      {"another document", {"x.exe", "C:\\x.exe", "Other - X"}, {"x.exe", "C:\\x.exe", "Doc - X"}, false, false},
      {"titles differ in case", {"x.exe", "C:\\x.exe", "doc"}, {"x.exe", "C:\\x.exe", "Doc"}, false, false},
      // ICU lower-cases "İ" to "i̇" (with the combining dot), not to a plain "i".
      {"dotted capital I", {"i.exe", "c:\\i\xCC\x87.exe", ""}, {"i.exe", "C:\\\xC4\xB0.EXE", ""}, true, false},
      {"dotted capital I is not i", {"i.exe", "c:\\i.exe", ""}, {"i.exe", "C:\\\xC4\xB0.EXE", ""}, false, false},
      // Σ ending a word lower-cases to the final form ς, elsewhere to σ.
      {"final sigma",
       {"a.exe", "c:\\\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\\a.exe", ""},
       {"a.exe", "C:\\\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\\A.EXE", ""},
       true,
       false},
      {"medial sigma is not final",
       {"a.exe", "c:\\\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83\\a.exe", ""},
       {"a.exe", "C:\\\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\\A.EXE", ""},
       false,
       false},
  };
  for (const auto& c : cases) {
    base::CapturedLines lines;
    EXPECT_EQ(focus_target_matches(c.current, c.target), c.expected) << c.name;
    EXPECT_EQ(lines.contains(kUntitledCurrentLine), c.logs_untitled) << c.name;
  }
}

TEST(FocusTargetMatches, ArgumentOrderMatters) {
  const model::FocusSnapshot titled{"x.exe", "C:\\x.exe", "Doc"};
  const model::FocusSnapshot untitled{"x.exe", "C:\\x.exe", ""};
  EXPECT_TRUE(focus_target_matches(titled, untitled));
  EXPECT_FALSE(focus_target_matches(untitled, titled));
}

}  // namespace
}  // namespace voxella::core
