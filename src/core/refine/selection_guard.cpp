/*
 * Salts the hash of a selection with a fresh nonce, so checking a text later means hashing it with
 * the stored nonce and comparing.
 */
#include "core/refine/selection_guard.h"

#include "base/ids.h"
#include "base/siphash.h"
#include "base/utf8.h"

namespace voxella::core {
namespace {

// 0xFF never occurs in well-formed UTF-8, so it cannot be mistaken for content.
constexpr char kPartTerminator = '\xFF';

}  // namespace

std::uint64_t hash_text_pair(std::string_view text, std::string_view nonce) {
  std::string bytes;
  bytes.reserve(nonce.size() + text.size() + 2);
  bytes.append(nonce);
  bytes += kPartTerminator;
  bytes.append(text);
  bytes += kPartTerminator;
  return base::siphash13(bytes);
}

SelectionGuard new_selection_guard(std::string_view selected_text) {
  SelectionGuard guard;
  guard.nonce = base::new_uuid_v4();
  guard.char_count = base::utf8::count_scalars(selected_text);
  guard.hash = hash_text_pair(selected_text, guard.nonce);
  return guard;
}

}  // namespace voxella::core
