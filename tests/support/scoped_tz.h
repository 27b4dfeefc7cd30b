#pragma once
// Pins TZ for the object's lifetime, so local stamps (and SQLite's 'localtime', once tzset() has
// run) follow the chosen zone; the previous value comes back afterwards.
// The Windows C runtime reads only the POSIX form of TZ ("CST-8", "NST+3:30NDT"), not zone
// names, so there the zone names the suites use are given in that form.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace voxella::test_support {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(crt_form(tz));
  }
  ~ScopedTz() {
    if (old_) set(old_->c_str());
    else set(nullptr);
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  static const char* crt_form(const char* tz) {
#if defined(_WIN32)
    struct Zone {
      std::string_view name;
      const char* posix;
    };
    static constexpr Zone kZones[] = {{"Asia/Shanghai", "CST-8"},
                                      {"UTC", "UTC0"},
                                      {"America/St_Johns", "NST+3:30NDT"},
                                      {"America/New_York", "EST+5EDT"}};
    for (const Zone& z : kZones) {
      if (z.name == tz) return z.posix;
    }
#endif
    return tz;
  }

  static void set(const char* tz) {
#if defined(_WIN32)
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz) ::setenv("TZ", tz, 1);
    else ::unsetenv("TZ");
    ::tzset();
#endif
  }

  std::optional<std::string> old_;
};

}  // namespace voxella::test_support
