#pragma once
// The UI Automation family, shaped like the COM calls the readers make: a CUIAutomation object, the focused element with its password flag and help text, and the
// TextPattern2, TextPattern and ValuePattern with their ranges. Every failure is an HRESULT.
// Text travels as UTF-16, as UI Automation counts it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/com_port.h"
#include "platform/os/os_result.h"

namespace voxella::platform::os {

// Pattern ids.
inline constexpr int kUiaValuePatternId = 10002;
inline constexpr int kUiaTextPatternId = 10014;
inline constexpr int kUiaTextPattern2Id = 10024;

// TextPatternRangeEndpoint.
enum class TextRangeEndpoint : int { Start = 0, End = 1 };

// IUIAutomationTextRange.
class UiaTextRange {
 public:
  virtual ~UiaTextRange() = default;
  virtual OsResult<std::unique_ptr<UiaTextRange>> clone() const = 0;
  // Moves this range's `endpoint` to `target_endpoint` of `target`.
  virtual OsStatus move_endpoint_by_range(TextRangeEndpoint endpoint, const UiaTextRange& target,
                                          TextRangeEndpoint target_endpoint) = 0;
  // GetText: -1 for no limit.
  virtual OsResult<std::u16string> get_text(int max_length) const = 0;
};

using UiaTextRanges = std::vector<std::unique_ptr<UiaTextRange>>;

// IUIAutomationTextPattern.
class UiaTextPattern {
 public:
  virtual ~UiaTextPattern() = default;
  virtual OsResult<std::unique_ptr<UiaTextRange>> document_range() = 0;
  // GetSelection: the selection ranges (a control may answer a degenerate range at the caret).
  virtual OsResult<UiaTextRanges> get_selection() = 0;
};

// GetCaretRange's answer.
struct UiaCaretRange {
  bool is_active = false;
  std::unique_ptr<UiaTextRange> range;
};

// IUIAutomationTextPattern2.
class UiaTextPattern2 : public UiaTextPattern {
 public:
  virtual OsResult<UiaCaretRange> get_caret_range() = 0;
};

// IUIAutomationValuePattern.
class UiaValuePattern {
 public:
  virtual ~UiaValuePattern() = default;
  virtual OsResult<std::u16string> current_value() = 0;
};

// IUIAutomationElement. The pattern getters answer a null pointer when the element does not
// offer the pattern, as GetCurrentPatternAs does.
class UiaElement {
 public:
  virtual ~UiaElement() = default;
  virtual OsResult<bool> current_is_password() = 0;
  virtual OsResult<std::u16string> current_help_text() = 0;
  virtual OsResult<std::unique_ptr<UiaValuePattern>> value_pattern() = 0;
  virtual OsResult<std::unique_ptr<UiaTextPattern>> text_pattern() = 0;
  virtual OsResult<std::unique_ptr<UiaTextPattern2>> text_pattern2() = 0;
};

// IUIAutomation.
class UiaAutomation {
 public:
  virtual ~UiaAutomation() = default;
  virtual OsResult<std::unique_ptr<UiaElement>> get_focused_element() = 0;
};

class UiaPort {
 public:
  virtual ~UiaPort() = default;
  // CoCreateInstance(CLSID_CUIAutomation, CLSCTX_INPROC_SERVER, IID_IUIAutomation).
  virtual OsResult<std::unique_ptr<UiaAutomation>> create_automation() = 0;
};

}  // namespace voxella::platform::os
