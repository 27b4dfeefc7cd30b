// Contract of the UI Automation port: the focused element's patterns read what the field shows.

#include <gtest/gtest.h>

#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// Puts known text and selections into a field and checks that UI Automation reports the same
// through the focused element's text and value patterns. Tests open a window first, because
// focused() asks for whatever has the focus at that moment. side() then cuts the document range at
// a selection or caret, so the text on either side can be compared with plain strings.
class UiaContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }

  std::unique_ptr<os::UiaElement> focused() {
    // A failure at either step becomes a null pointer, which callers must check before using the
    // element.
    auto automation = env_->ports().uia.create_automation();
    if (!automation) return nullptr;
    auto element = (*automation)->get_focused_element();
    return element ? std::move(*element) : nullptr;
  }

  // The text of `doc` on one side of `split`, as the cursor-context reader cuts it.
  static std::string side(const os::UiaTextRange& doc, const os::UiaTextRange& split, os::TextRangeEndpoint which) {
    // Moving an endpoint changes the range itself, so the cut is made on a clone and `doc` can be
    // used again for the other side.
    auto clone = doc.clone();
    // Failures come back as marker texts, so a failed comparison prints the step that went wrong.
    if (!clone) return "<clone failed>";
    auto& range = **clone;
    bool before = which == os::TextRangeEndpoint::Start;
    // For the text before, the clone's end is pulled back to the split's start; for the text
    // after, its start is pushed to the split's end. With "big" selected in "Hello big world" this
    // leaves "Hello " and " world".
    auto moved = before ? range.move_endpoint_by_range(os::TextRangeEndpoint::End, split, os::TextRangeEndpoint::Start)
                        : range.move_endpoint_by_range(os::TextRangeEndpoint::Start, split, os::TextRangeEndpoint::End);
    if (!moved) return "<move failed>";
    auto text = range.get_text(-1);
    return text ? u8(*text) : "<text failed>";
  }

  std::unique_ptr<PortEnv> env_;
};

TEST_P(UiaContract, CaretAndSelectionSplitTheDocumentLikeTheField) {
  os::Hwnd hwnd = env_->open_text_window("Mail", FieldKind::Text);
  env_->set_field_text(hwnd, "Hello big world");
  // The end offset is exclusive: 6 to 9 covers the three letters of "big".
  env_->select(hwnd, 6, 9);
  auto element = focused();
  ASSERT_NE(element, nullptr);
  EXPECT_FALSE(*element->current_is_password());
  auto pattern = element->text_pattern2();
  ASSERT_TRUE(pattern.ok());
  ASSERT_NE(*pattern, nullptr);
  auto doc = (*pattern)->document_range();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(u8(*(*doc)->get_text(-1)), "Hello big world");
  // The argument caps the length, here at five characters, while -1 asks for the whole text.
  EXPECT_EQ(u8(*(*doc)->get_text(5)), "Hello");

  auto selection = (*pattern)->get_selection();
  ASSERT_TRUE(selection.ok());
  ASSERT_EQ(selection->size(), 1u);
  const auto& selected = *selection->front();
  EXPECT_EQ(u8(*selected.get_text(-1)), "big");
  EXPECT_EQ(side(**doc, selected, os::TextRangeEndpoint::Start), "Hello ");
  EXPECT_EQ(side(**doc, selected, os::TextRangeEndpoint::End), " world");

  // Equal offsets make an empty selection, a bare caret. Its range has no width, so the two sides
  // add up to the whole text: "Hello" and " big world".
  env_->select(hwnd, 5, 5);
  auto caret = (*pattern)->get_caret_range();
  ASSERT_TRUE(caret.ok());
  EXPECT_EQ(side(**doc, *caret->range, os::TextRangeEndpoint::Start), "Hello");
  EXPECT_EQ(side(**doc, *caret->range, os::TextRangeEndpoint::End), " big world");

  auto value = element->value_pattern();
  ASSERT_TRUE(value.ok());
  ASSERT_NE(*value, nullptr);
  EXPECT_EQ(u8(*(*value)->current_value()), "Hello big world");
}

TEST_P(UiaContract, APasswordFieldReadsAsPassword) {
  env_->open_text_window("Sign in", FieldKind::Password);
  auto element = focused();
  ASSERT_NE(element, nullptr);
  auto password = element->current_is_password();
  ASSERT_TRUE(password.ok());
  EXPECT_TRUE(*password);
}

INSTANTIATE_TEST_SUITE_P(Ports, UiaContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace
}  // namespace voxella::platform::testing
