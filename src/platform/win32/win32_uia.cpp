/*
 * Turns UI Automation COM calls into port objects and results. Control starts at
 * create_automation, which hands out the automation object; that gives the focused element, the
 * element gives its patterns, and the text patterns give ranges. Each step keeps its interface in
 * a ComPtr inside a small wrapper class, so a range or pattern holds its own reference and does
 * not lean on the wrapper it came from. Failed HRESULTs become errors at the step where they
 * occur, and a success that delivers no object is given a meaning of its own at each step.
 */
#include "platform/win32/win32_uia.h"

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <uiautomation.h>

#include <utility>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

// UIA_E_ELEMENTNOTAVAILABLE: what a focused element that is not there is reported as.
constexpr HRESULT kElementNotAvailable = static_cast<HRESULT>(0x80040201L);

// A BSTR freed on every way out.
class Bstr {
 public:
  // Copying is deleted because two owners of one BSTR would free it twice.
  Bstr() = default;
  // SysFreeString accepts null, so an object that was never filled needs no check.
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Gives the address for a COM out parameter. The old string is freed and nulled first, so a
  // second use does not leak it and a call that writes nothing leaves an empty text.
  BSTR* put() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  // The length comes from the BSTR's own prefix, not from a search for a zero, so embedded zeros
  // survive. A null BSTR reads as an empty string.
  std::u16string text() const { return text_ ? to_u16(text_, SysStringLen(text_)) : std::u16string(); }

 private:
  BSTR text_ = nullptr;
};

// Anything other than Start maps to End.
TextPatternRangeEndpoint to_endpoint(os::TextRangeEndpoint endpoint) {
  return endpoint == os::TextRangeEndpoint::Start ? TextPatternRangeEndpoint_Start : TextPatternRangeEndpoint_End;
}

class Win32TextRange final : public os::UiaTextRange {
 public:
  explicit Win32TextRange(ComPtr<IUIAutomationTextRange> range) : range_(std::move(range)) {}

  // The copy is a separate COM range: moving the endpoints of one leaves the other where it was.
  // Callers can therefore narrow a clone and keep the original.
  os::OsResult<std::unique_ptr<os::UiaTextRange>> clone() const override {
    ComPtr<IUIAutomationTextRange> copy;
    if (HRESULT hr = range_->Clone(copy.put()); FAILED(hr)) return hresult_error(hr);
    // Success without an object is turned into an error here, so a successful result holds a
    // usable range and callers need not test for null.
    if (!copy) return hresult_error(E_POINTER);
    return std::unique_ptr<os::UiaTextRange>(std::make_unique<Win32TextRange>(std::move(copy)));
  }

  // Moves one end of this range to the chosen end of the target; the target itself is unchanged.
  // For example, moving End to the target's Start leaves the text from this range's start up to
  // the target.
  os::OsStatus move_endpoint_by_range(os::TextRangeEndpoint endpoint, const os::UiaTextRange& target,
                                      os::TextRangeEndpoint target_endpoint) override {
    // Ranges of one port only meet ranges of the same port.
    const auto* other = dynamic_cast<const Win32TextRange*>(&target);
    // The cast gives null for another implementation of the port, which has no COM range to hand
    // over.
    if (other == nullptr) return hresult_error(E_INVALIDARG);
    const HRESULT hr =
        range_->MoveEndpointByRange(to_endpoint(endpoint), other->range_.get(), to_endpoint(target_endpoint));
    if (FAILED(hr)) return hresult_error(hr);
    return {};
  }

  // The limit goes to UI Automation as it is, where -1 asks for the whole text. A null string
  // returned with success becomes empty text, not an error.
  os::OsResult<std::u16string> get_text(int max_length) const override {
    Bstr text;
    if (HRESULT hr = range_->GetText(max_length, text.put()); FAILED(hr)) return hresult_error(hr);
    return text.text();
  }

 private:
  ComPtr<IUIAutomationTextRange> range_;
};

// Shared ending of the calls that return one range. The HRESULT is looked at before the pointer,
// so a failure keeps its own code and E_POINTER is left for success without a range.
os::OsResult<std::unique_ptr<os::UiaTextRange>> wrap_range(HRESULT hr, ComPtr<IUIAutomationTextRange> range) {
  if (FAILED(hr)) return hresult_error(hr);
  if (!range) return hresult_error(E_POINTER);
  return std::unique_ptr<os::UiaTextRange>(std::make_unique<Win32TextRange>(std::move(range)));
}

// The calls both text patterns share; TextPattern2 derives from TextPattern in COM as here.
os::OsResult<std::unique_ptr<os::UiaTextRange>> document_range_of(IUIAutomationTextPattern* pattern) {
  ComPtr<IUIAutomationTextRange> range;
  // The call stands in its own statement because function arguments have no fixed order: nested in
  // the call below, the range could be moved away before it was filled.
  const HRESULT hr = pattern->get_DocumentRange(range.put());
  return wrap_range(hr, std::move(range));
}

// The ranges up to the first one the array cannot give, so an unreadable first range is an
// empty selection.
os::OsResult<os::UiaTextRanges> selection_of(IUIAutomationTextPattern* pattern) {
  ComPtr<IUIAutomationTextRangeArray> array;
  if (HRESULT hr = pattern->GetSelection(array.put()); FAILED(hr)) return hresult_error(hr);
  os::UiaTextRanges ranges;
  // No array with a success code counts as nothing selected, unlike a failed call.
  if (!array) return ranges;
  int length = 0;
  if (HRESULT hr = array->get_Length(&length); FAILED(hr)) return hresult_error(hr);
  for (int i = 0; i < length; ++i) {
    ComPtr<IUIAutomationTextRange> range;
    // With a length of 3 and a failure at index 1, the result is the one range from index 0; index
    // 2 is not tried.
    if (FAILED(array->GetElement(i, range.put())) || !range) break;
    ranges.push_back(std::make_unique<Win32TextRange>(std::move(range)));
  }
  return ranges;
}

class Win32TextPattern final : public os::UiaTextPattern {
 public:
  explicit Win32TextPattern(ComPtr<IUIAutomationTextPattern> pattern) : pattern_(std::move(pattern)) {}
  os::OsResult<std::unique_ptr<os::UiaTextRange>> document_range() override { return document_range_of(pattern_.get()); }
  os::OsResult<os::UiaTextRanges> get_selection() override { return selection_of(pattern_.get()); }

 private:
  ComPtr<IUIAutomationTextPattern> pattern_;
};

class Win32TextPattern2 final : public os::UiaTextPattern2 {
 public:
  explicit Win32TextPattern2(ComPtr<IUIAutomationTextPattern2> pattern) : pattern_(std::move(pattern)) {}
  // The pointer to the derived COM interface converts implicitly to IUIAutomationTextPattern, so
  // both classes use the same helpers without a QueryInterface.
  os::OsResult<std::unique_ptr<os::UiaTextRange>> document_range() override { return document_range_of(pattern_.get()); }
  os::OsResult<os::UiaTextRanges> get_selection() override { return selection_of(pattern_.get()); }
  // Gives the caret range together with the flag that tells whether the control holding it is
  // active. The flag is meaningful only when the range was obtained, so both are returned or
  // neither.
  os::OsResult<os::UiaCaretRange> get_caret_range() override {
    BOOL active = FALSE;
    ComPtr<IUIAutomationTextRange> range;
    const HRESULT hr = pattern_->GetCaretRange(&active, range.put());
    auto wrapped = wrap_range(hr, std::move(range));
    // The error is wrapped again because the two results carry different value types.
    if (!wrapped) return os::os_error(wrapped.error());
    return os::UiaCaretRange{active != FALSE, std::move(*wrapped)};
  }

 private:
  ComPtr<IUIAutomationTextPattern2> pattern_;
};

class Win32ValuePattern final : public os::UiaValuePattern {
 public:
  explicit Win32ValuePattern(ComPtr<IUIAutomationValuePattern> pattern) : pattern_(std::move(pattern)) {}
  os::OsResult<std::u16string> current_value() override {
    Bstr value;
    if (HRESULT hr = pattern_->get_CurrentValue(value.put()); FAILED(hr)) return hresult_error(hr);
    return value.text();
  }

 private:
  ComPtr<IUIAutomationValuePattern> pattern_;
};

// GetCurrentPatternAs: a null interface with success means the element lacks the pattern.
template <class Interface, class Port, class Base>
os::OsResult<std::unique_ptr<Base>> pattern_as(IUIAutomationElement* element, PATTERNID id) {
  ComPtr<Interface> pattern;
  // The id and the Interface argument must belong to the same pattern: the id selects the pattern
  // and the uuid the interface written through the untyped pointer.
  if (HRESULT hr = element->GetCurrentPatternAs(id, __uuidof(Interface), pattern.put_void()); FAILED(hr)) {
    return hresult_error(hr);
  }
  // A lacking pattern is a successful result holding a null pointer, so callers test the result
  // first and then the pointer.
  if (!pattern) return std::unique_ptr<Base>();
  return std::unique_ptr<Base>(std::make_unique<Port>(std::move(pattern)));
}

// Wraps one element. Properties and patterns are asked of COM on each call and nothing is cached
// here, so two calls can give different answers.
class Win32Element final : public os::UiaElement {
 public:
  explicit Win32Element(ComPtr<IUIAutomationElement> element) : element_(std::move(element)) {}

  os::OsResult<bool> current_is_password() override {
    BOOL password = FALSE;
    if (HRESULT hr = element_->get_CurrentIsPassword(&password); FAILED(hr)) return hresult_error(hr);
    return password != FALSE;
  }
  os::OsResult<std::u16string> current_help_text() override {
    Bstr help;
    if (HRESULT hr = element_->get_CurrentHelpText(help.put()); FAILED(hr)) return hresult_error(hr);
    return help.text();
  }
  os::OsResult<std::unique_ptr<os::UiaValuePattern>> value_pattern() override {
    return pattern_as<IUIAutomationValuePattern, Win32ValuePattern, os::UiaValuePattern>(element_.get(),
                                                                                       UIA_ValuePatternId);
  }
  os::OsResult<std::unique_ptr<os::UiaTextPattern>> text_pattern() override {
    return pattern_as<IUIAutomationTextPattern, Win32TextPattern, os::UiaTextPattern>(element_.get(),
                                                                                    UIA_TextPatternId);
  }
  os::OsResult<std::unique_ptr<os::UiaTextPattern2>> text_pattern2() override {
    return pattern_as<IUIAutomationTextPattern2, Win32TextPattern2, os::UiaTextPattern2>(element_.get(),
                                                                                       UIA_TextPattern2Id);
  }

 private:
  ComPtr<IUIAutomationElement> element_;
};

class Win32Automation final : public os::UiaAutomation {
 public:
  explicit Win32Automation(ComPtr<IUIAutomation> automation) : automation_(std::move(automation)) {}

  os::OsResult<std::unique_ptr<os::UiaElement>> get_focused_element() override {
    ComPtr<IUIAutomationElement> element;
    if (HRESULT hr = automation_->GetFocusedElement(element.put()); FAILED(hr)) return hresult_error(hr);
    // Success without an element is reported as an error, so the wrapper below never holds null.
    if (!element) return hresult_error(kElementNotAvailable);
    return std::unique_ptr<os::UiaElement>(std::make_unique<Win32Element>(std::move(element)));
  }

 private:
  ComPtr<IUIAutomation> automation_;
};

// The port has its own constants for the pattern ids; a difference from the SDK's values stops the
// build.
static_assert(UIA_ValuePatternId == os::kUiaValuePatternId);
static_assert(UIA_TextPatternId == os::kUiaTextPatternId);
static_assert(UIA_TextPattern2Id == os::kUiaTextPattern2Id);

}  // namespace

// Entry point of the port. COM must already be initialized on the calling thread, since
// CoCreateInstance fails otherwise and nothing here initializes it.
os::OsResult<std::unique_ptr<os::UiaAutomation>> Win32Uia::create_automation() {
  ComPtr<IUIAutomation> automation;
  const HRESULT hr = CoCreateInstance(__uuidof(CUIAutomation), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IUIAutomation),
                                      automation.put_void());
  if (FAILED(hr)) return hresult_error(hr);
  if (!automation) return hresult_error(E_NOINTERFACE);
  return std::unique_ptr<os::UiaAutomation>(std::make_unique<Win32Automation>(std::move(automation)));
}

}  // namespace voxella::platform::win32
