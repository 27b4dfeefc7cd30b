#include "core/assistant/sensitive_window.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "base/utf8.h"

namespace voxella::core {
namespace {

constexpr std::array<std::string_view, 12> kSensitiveExecutables = {
    "todesk.exe",    "keepass.exe",   "anydesk.exe",   "lastpass.exe",  "dashlane.exe",   "roboform.exe",
    "1password.exe", "bitwarden.exe", "keepassxc.exe", "wireguard.exe", "teamviewer.exe", "openvpn-gui.exe",
};

constexpr std::array<std::string_view, 17> kSensitiveNameKeywords = {
    "1password",   "onepassword", "password",   "密码",     "keychain", "钥匙串",
    "bitwarden",   "keepass",     "lastpass",   "dashlane", "roboform", "openvpn",
    "tunnelblick", "wireguard",   "teamviewer", "anydesk",  "todesk",
};

constexpr std::array<std::string_view, 16> kSensitiveTitleWords = {
    "password", "密码", "登录",     "login", "sign in", "注册",      "register", "verify",
    "验证码",   "otp",  "两步验证", "2fa",   "private", "incognito", "无痕",     "隐私",
};

constexpr bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

constexpr bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <std::size_t N>
constexpr std::size_t total_bytes(const std::array<std::string_view, N>& words) {
  std::size_t n = 0;
  for (auto w : words) n += w.size();
  return n;
}

// Every word of a fixed list found in one pass over a byte stream (Aho–Corasick as a full table,
// built by the compiler): a state per prefix of a word, one table step per byte.
template <std::size_t kWords, std::size_t kStates>
class WordAutomaton {
 public:
  static_assert(kWords <= 32 && kStates <= 256);

  constexpr explicit WordAutomaton(const std::array<std::string_view, kWords>& words) {
    std::size_t states = 1;
    for (std::size_t w = 0; w < kWords; ++w) {
      std::size_t s = 0;
      for (char c : words[w]) {
        auto& to = next_[s][static_cast<unsigned char>(c)];
        if (to == 0) to = static_cast<std::uint8_t>(states++);
        s = to;
      }
      ends_[s] |= 1U << w;
      lengths_[w] = static_cast<std::uint8_t>(words[w].size());
    }
    // Breadth first, each state's missing steps become those of its longest proper suffix.
    std::array<std::uint8_t, kStates> fail{};
    std::array<std::uint8_t, kStates> queue{};
    std::size_t head = 0;
    std::size_t tail = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      if (next_[0][b] != 0) queue[tail++] = next_[0][b];
    }
    while (head < tail) {
      const std::uint8_t r = queue[head++];
      ends_[r] |= ends_[fail[r]];
      for (std::size_t b = 0; b < 256; ++b) {
        const std::uint8_t s = next_[r][b];
        if (s != 0) {
          fail[s] = next_[fail[r]][b];
          queue[tail++] = s;
        } else {
          next_[r][b] = next_[fail[r]][b];
        }
      }
    }
  }

  constexpr std::uint8_t step(std::uint8_t state, unsigned char byte) const { return next_[state][byte]; }
  // Bit w: word w ends at this state.
  constexpr std::uint32_t ends(std::uint8_t state) const { return ends_[state]; }
  constexpr std::size_t length(std::size_t word) const { return lengths_[word]; }

 private:
  std::array<std::array<std::uint8_t, 256>, kStates> next_{};
  std::array<std::uint32_t, kStates> ends_{};
  std::array<std::uint8_t, kWords> lengths_{};
};

constexpr WordAutomaton<kSensitiveNameKeywords.size(), total_bytes(kSensitiveNameKeywords) + 1> kNameKeywords(
    kSensitiveNameKeywords);
constexpr WordAutomaton<kSensitiveTitleWords.size(), total_bytes(kSensitiveTitleWords) + 1> kTitleWords(
    kSensitiveTitleWords);

constexpr std::uint32_t ascii_keyword_mask() {
  std::uint32_t mask = 0;
  for (std::size_t w = 0; w < kSensitiveNameKeywords.size(); ++w) {
    if (is_ascii(kSensitiveNameKeywords[w])) mask |= 1U << w;
  }
  return mask;
}
constexpr std::uint32_t kAsciiKeywords = ascii_keyword_mask();

constexpr std::size_t longest(const auto& words) {
  std::size_t n = 0;
  for (auto w : words) n = std::max(n, w.size());
  return n;
}
constexpr std::size_t kLongestExecutable = longest(kSensitiveExecutables);
// The bytes a keyword match looks back over: the keyword and the byte before it.
constexpr std::size_t kRecentBytes = 16;
static_assert(longest(kSensitiveNameKeywords) < kRecentBytes);

// Characters with no case at all, so lower-casing leaves them as they are and no ICU call is
// needed: CJK symbols, kana, bopomofo, Han (with the supplementary ideograph planes) and Hangul.
constexpr bool never_changes_case(char32_t c) {
  return (c >= 0x3000 && c <= 0x312F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Hands `emit` the UTF-8 bytes of one scalar; false from `emit` stops.
template <class Emit>
bool emit_scalar(char32_t c, Emit& emit) {
  unsigned char bytes[4];
  std::size_t n = 0;
  if (c < 0x80) {
    bytes[n++] = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    bytes[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
    bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else {
    bytes[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!emit(bytes[i])) return false;
  }
  return true;
}

// Hands `emit` the bytes of the full Unicode lower case of `text` (root locale), one character at
// a time and without building the string; false from `emit` stops. Mapped character by character:
// the one mapping of the root locale that looks at its neighbours (final sigma) chooses between
// two Greek letters, which no keyword or title word contains. Ill-formed input reads as U+FFFD,
// as it does when the whole text is converted.
template <class Emit>
void lower_bytes(std::string_view text, Emit&& emit) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!emit(byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte)) return;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = base::utf8::next_scalar(text, pos);
    if (never_changes_case(c)) {
      // Well formed (U+FFFD lies outside these ranges), so the bytes are the character's own.
      for (std::size_t i = start; i < pos; ++i) {
        if (!emit(static_cast<unsigned char>(text[i]))) return;
      }
      continue;
    }
    UChar source[2];
    std::int32_t source_len = 0;
    U16_APPEND_UNSAFE(source, source_len, static_cast<UChar32>(c));
    // The longest full lower-case mapping of one character is three UTF-16 units.
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t lowered_len = u_strToLower(lowered, 8, source, source_len, "", &status);
    if (U_FAILURE(status)) {
      if (!emit_scalar(c, emit)) return;
      continue;
    }
    for (std::int32_t i = 0; i < lowered_len;) {
      UChar32 l = 0;
      U16_NEXT(lowered, i, lowered_len, l);
      if (!emit_scalar(static_cast<char32_t>(l), emit)) return;
    }
  }
}

template <class Emit>
void raw_bytes(std::string_view text, Emit&& emit) {
  for (char c : text) {
    if (!emit(static_cast<unsigned char>(c))) return;
  }
}

// One pass over the name's bytes: the exact executables and every occurrence of every keyword,
// an ASCII keyword only where a word starts.
class NameCheck {
 public:
  // Takes the next byte; false once the name is known to be sensitive.
  bool take(unsigned char byte) {
    if (length_ < exact_.size()) exact_[length_] = static_cast<char>(byte);
    recent_[length_ % kRecentBytes] = byte;
    ++length_;
    state_ = kNameKeywords.step(state_, byte);
    for (std::uint32_t found = kNameKeywords.ends(state_); found != 0; found &= found - 1) {
      const auto word = static_cast<std::size_t>(std::countr_zero(found));
      if ((kAsciiKeywords & (1U << word)) == 0) return stop();
      const std::size_t start = length_ - kNameKeywords.length(word);
      if (start == 0 || !is_ascii_alnum(recent_[(start - 1) % kRecentBytes])) return stop();
    }
    return true;
  }

  bool sensitive() const {
    if (sensitive_) return true;
    if (length_ > kLongestExecutable) return false;
    const std::string_view name(exact_.data(), length_);
    return std::find(kSensitiveExecutables.begin(), kSensitiveExecutables.end(), name) != kSensitiveExecutables.end();
  }

 private:
  bool stop() {
    sensitive_ = true;
    return false;
  }

  std::array<char, kLongestExecutable + 1> exact_{};
  std::array<unsigned char, kRecentBytes> recent_{};
  std::size_t length_ = 0;
  std::uint8_t state_ = 0;
  bool sensitive_ = false;
};

// Titles are searched on the lower-cased bytes that lower_bytes hands out.
bool title_is_sensitive_lowered(std::string_view title) {
  std::uint8_t state = 0;
  bool found = false;
  lower_bytes(title, [&](unsigned char byte) {
    state = kTitleWords.step(state, byte);
    found = kTitleWords.ends(state) != 0;
    return !found;
  });
  return found;
}

// The title words by their first character, for the scan of titles made only of ASCII and
// caseless characters: a character that starts no word is passed over after one table or bit
// test, and only the words that start with it are compared.
struct TitleStarts {
  std::array<std::uint32_t, 128> ascii{};  // lower-case ASCII byte → the words it starts
  std::uint64_t wide_bits = 0;             // bit (c % 64) of every non-ASCII first character
  std::array<char32_t, kSensitiveTitleWords.size()> wide{};
  std::array<std::uint32_t, kSensitiveTitleWords.size()> wide_words{};
  std::size_t wide_count = 0;

  constexpr TitleStarts() {
    for (std::size_t w = 0; w < kSensitiveTitleWords.size(); ++w) {
      const std::string_view word = kSensitiveTitleWords[w];
      const auto lead = static_cast<unsigned char>(word[0]);
      if (lead < 0x80) {
        ascii[lead] |= 1U << w;
        continue;
      }
      // Every non-ASCII title word starts with a three-byte character.
      const char32_t c = (static_cast<char32_t>(lead & 0x0F) << 12) |
                         (static_cast<char32_t>(static_cast<unsigned char>(word[1]) & 0x3F) << 6) |
                         (static_cast<char32_t>(static_cast<unsigned char>(word[2]) & 0x3F));
      wide_bits |= std::uint64_t{1} << (c % 64);
      std::size_t i = 0;
      while (i < wide_count && wide[i] != c) ++i;
      if (i == wide_count) wide[wide_count++] = c;
      wide_words[i] |= 1U << w;
    }
  }

  constexpr std::uint32_t words_of(char32_t c) const {
    if ((wide_bits & (std::uint64_t{1} << (c % 64))) == 0) return 0;
    for (std::size_t i = 0; i < wide_count; ++i) {
      if (wide[i] == c) return wide_words[i];
    }
    return 0;
  }
};
constexpr TitleStarts kTitleStarts;

// Whether one of `words` stands at `pos`, comparing ASCII letters folded and other bytes exactly.
bool word_at(std::string_view title, std::size_t pos, std::uint32_t words) {
  for (; words != 0; words &= words - 1) {
    const std::string_view word = kSensitiveTitleWords[static_cast<std::size_t>(std::countr_zero(words))];
    if (title.size() - pos < word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      const auto b = static_cast<unsigned char>(title[pos + i]);
      same = (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b) == static_cast<unsigned char>(word[i]);
    }
    if (same) return true;
  }
  return false;
}

// A title of ASCII and caseless characters lower-cases to its ASCII folding, byte for byte, so it
// is searched as it stands. At the first other character (or ill-formed byte) the search starts
// over on the lower-cased bytes; a word found before it is found in the lower case too, since
// the characters it covers lower-case on their own.
bool title_is_sensitive(std::string_view title) {
  if (title.empty()) return false;
  for (std::size_t pos = 0; pos < title.size();) {
    const auto b = static_cast<unsigned char>(title[pos]);
    if (b < 0x80) {
      const std::uint32_t words = kTitleStarts.ascii[b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b];
      if (words != 0 && word_at(title, pos, words)) return true;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    char32_t c = 0;
    if (b >= 0xE3 && b <= 0xE9 && pos + 2 < title.size() && is_continuation(title[pos + 1]) &&
        is_continuation(title[pos + 2])) {
      // U+3000–U+9FFF (CJK symbols, kana, Han) decoded inline: these leads have no overlong or
      // surrogate forms.
      c = (static_cast<char32_t>(b & 0x0F) << 12) |
          (static_cast<char32_t>(static_cast<unsigned char>(title[pos + 1]) & 0x3F) << 6) |
          static_cast<char32_t>(static_cast<unsigned char>(title[pos + 2]) & 0x3F);
      pos += 3;
    } else {
      c = base::utf8::next_scalar(title, pos);
    }
    if (!never_changes_case(c)) return title_is_sensitive_lowered(title);
    const std::uint32_t words = kTitleStarts.words_of(c);
    if (words != 0 && word_at(title, start, words)) return true;
  }
  return false;
}

}  // namespace

bool is_sensitive_app(std::string_view app_name, std::string_view window_title) {
  NameCheck name;
  raw_bytes(app_name, [&](unsigned char byte) { return name.take(byte); });
  return name.sensitive() || title_is_sensitive(window_title);
}

std::optional<std::string> backend_window_title(const model::FocusSnapshot& focus) {
  if (is_sensitive_window(focus)) return std::nullopt;
  return focus.window_title;
}

bool is_sensitive_window(const model::FocusSnapshot& focus) {
  NameCheck name;
  lower_bytes(base::utf8::trim(focus.app_name), [&](unsigned char byte) { return name.take(byte); });
  return name.sensitive() || title_is_sensitive(base::utf8::trim(focus.window_title));
}

}  // namespace voxella::core
