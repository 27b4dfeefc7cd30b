/*
 * Walks a byte buffer page by page and returns every page's header fields along with the packets
 * rebuilt from the page bodies. `parse_ogg` checks that each part of a page fits before reading
 * it, and stops at the first one that does not, keeping what it had parsed. A wrong checksum does
 * not stop it but is recorded on the page, so a test has to check both `error` and each page's
 * `crc_ok`.
 */
#pragma once
// A small independent reader of Ogg pages for the tests: header fields, CRC check (computed
// bit by bit, not with the writer's table) and the packets reassembled across pages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxella::core::testing {

struct ParsedPage {
  std::uint8_t flags = 0;
  // Signed because Ogg uses -1 on a page where no packet ends.
  std::int64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  bool crc_ok = false;
  std::vector<std::uint8_t> lacing;
  std::size_t packets_ending = 0;  // packets whose last lacing value is on this page

  bool continued() const { return (flags & 0x01) != 0; }
  bool bos() const { return (flags & 0x02) != 0; }
  bool eos() const { return (flags & 0x04) != 0; }
};

struct ParsedStream {
  std::vector<ParsedPage> pages;
  std::vector<std::vector<std::uint8_t>> packets;
  std::string error;  // empty when the bytes were whole pages
};

// Works high bit first with no final inversion. The running value goes in and comes out, so
// chained calls over pieces equal one call over the whole. From zero, the single byte 0x01 gives
// 0x04C11DB7.
inline std::uint32_t bitwise_ogg_crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Starts at the highest byte and shifts down to the lowest, so 0x34, 0x12 gives 0x1234. The caller
// checks the range; `bytes` may be at most 8.
inline std::uint64_t read_le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

inline ParsedStream parse_ogg(std::span<const std::uint8_t> bytes) {
  ParsedStream out;
  // Lives outside the page loop so that a packet can continue from one page into the next.
  std::vector<std::uint8_t> partial;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 27 || bytes[pos] != 'O' || bytes[pos + 1] != 'g' || bytes[pos + 2] != 'g' ||
        bytes[pos + 3] != 'S') {
      out.error = "no page at offset " + std::to_string(pos);
      return out;
    }
    ParsedPage page;
    page.flags = bytes[pos + 5];
    page.granule = static_cast<std::int64_t>(read_le(bytes, pos + 6, 8));
    page.serial = static_cast<std::uint32_t>(read_le(bytes, pos + 14, 4));
    page.sequence = static_cast<std::uint32_t>(read_le(bytes, pos + 18, 4));
    const auto stored_crc = static_cast<std::uint32_t>(read_le(bytes, pos + 22, 4));
    const std::size_t segments = bytes[pos + 26];
    // The segment count is known only now, so the table needs its own length check after the one
    // for the 27 fixed bytes.
    if (bytes.size() - pos < 27 + segments) {
      out.error = "truncated segment table";
      return out;
    }
    page.lacing.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 27),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + 27 + segments));
    std::size_t body = 0;
    for (const std::uint8_t l : page.lacing) body += l;
    const std::size_t size = 27 + segments + body;
    if (bytes.size() - pos < size) {
      out.error = "truncated body";
      return out;
    }
    // The CRC covers the page with its own field read as zero.
    const std::uint8_t zero_crc[4] = {0, 0, 0, 0};
    std::uint32_t crc = 0;
    const auto page_bytes = bytes.subspan(pos, size);
    crc = bitwise_ogg_crc_update(crc, page_bytes.first(22));
    crc = bitwise_ogg_crc_update(crc, zero_crc);
    crc = bitwise_ogg_crc_update(crc, page_bytes.subspan(26));
    page.crc_ok = crc == stored_crc;

    std::size_t at = pos + 27 + segments;
    for (const std::uint8_t l : page.lacing) {
      partial.insert(partial.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + l));
      at += l;
      // A value of 255 means that the packet goes on. 300 bytes are laced as 255, 45, and 510
      // bytes as 255, 255, 0, where the closing zero ends the packet.
      if (l < 255) {
        out.packets.push_back(std::move(partial));
        // A moved-from vector has unspecified contents, so it is emptied before the next packet is
        // collected.
        partial.clear();
        ++page.packets_ending;
      }
    }
    out.pages.push_back(std::move(page));
    pos += size;
  }
  if (!partial.empty()) out.error = "unfinished packet at the end";
  return out;
}

}  // namespace voxella::core::testing
