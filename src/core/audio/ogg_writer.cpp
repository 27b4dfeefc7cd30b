/*
 * Packs packets into the checksummed pages of a single Ogg stream. `write_packet` collects segment
 * lengths in `lacing_` and data in `body_`, and `close_page` turns them into a finished page in
 * `out_` when the segment table is full or the caller asks for it. `take_pages` hands over the
 * finished pages, while a page still being filled stays behind for later packets.
 */
#include "core/audio/ogg_writer.h"

#include <array>

namespace voxella::core {
namespace {

// The segment count is a single byte in the header, so a page holds at most 255 × 255 = 65025 body
// bytes.
constexpr std::size_t kMaxLacingValues = 255;
constexpr std::uint8_t kFlagContinued = 0x01;
constexpr std::uint8_t kFlagBeginOfStream = 0x02;
constexpr std::uint8_t kFlagEndOfStream = 0x04;
// The fields before the checksum take 4 + 1 + 1 + 8 + 4 + 4 = 22 bytes.
constexpr std::size_t kCrcOffset = 22;
// A page on which no packet ends carries granule -1.
constexpr std::int64_t kNoGranule = -1;
constexpr const char* kStreamEndedText = "stream already ended";

// Each entry is the CRC of one byte, worked out from the highest bit down, so `ogg_crc32` can
// advance a byte at a time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    table[i] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Starts at 0 and does not invert the result, so the common zlib CRC-32 cannot replace it.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (const std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

OggPageWriter::OggPageWriter(std::uint32_t serial) : serial_(serial) {}

// A 600-byte packet is laced as 255, 255, 90, a 510-byte one as 255, 255, 0, and an empty one as a
// single 0. Once the stream has ended, the call fails before it changes anything.
base::Result<void> OggPageWriter::write_packet(std::span<const std::uint8_t> packet, std::int64_t granule,
                                               OggPacketEnd end) {
  if (ended_) return base::Err(kStreamEndedText);
  std::size_t offset = 0;
  // A packet is laced as 255-byte values and one final value below 255 (0 for an exact multiple).
  while (true) {
    const std::size_t left = packet.size() - offset;
    const std::size_t take = left < 255 ? left : 255;
    lacing_.push_back(static_cast<std::uint8_t>(take));
    body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                 packet.begin() + static_cast<std::ptrdiff_t>(offset + take));
    offset += take;
    const bool packet_done = take < 255;
    if (packet_done) {
      packet_completed_on_page_ = true;
      page_granule_ = granule;
    }
    if (lacing_.size() == kMaxLacingValues) {
      // The table can fill up on the packet's last segment, so the end-of-stream flag has to be
      // set here too.
      close_page(packet_done && end == OggPacketEnd::StreamEnd);
      // Set after `close_page`, which clears it. It marks the next page as starting in the middle
      // of a packet.
      first_segment_continues_ = !packet_done;
      if (packet_done) break;
      continue;
    }
    if (packet_done) break;
  }
  // `lacing_` is empty when the packet has just filled a page exactly; the check avoids an extra
  // page with no segments.
  if (end != OggPacketEnd::Continue && !lacing_.empty()) close_page(end == OggPacketEnd::StreamEnd);
  if (end == OggPacketEnd::StreamEnd) ended_ = true;
  return base::Ok();
}

void OggPageWriter::close_page(bool end_of_stream) {
  std::uint8_t flags = 0;
  if (first_segment_continues_) flags |= kFlagContinued;
  if (sequence_ == 0) flags |= kFlagBeginOfStream;
  if (end_of_stream) flags |= kFlagEndOfStream;

  const std::size_t start = out_.size();
  out_.insert(out_.end(), {'O', 'g', 'g', 'S', 0, flags});
  // The granule belongs to the last packet that ended on this page, not to one that merely started
  // here.
  const std::int64_t granule = packet_completed_on_page_ ? page_granule_ : kNoGranule;
  put_le(out_, static_cast<std::uint64_t>(granule), 8);
  put_le(out_, serial_, 4);
  put_le(out_, sequence_, 4);
  put_le(out_, 0, 4);  // CRC, filled in below
  out_.push_back(static_cast<std::uint8_t>(lacing_.size()));
  out_.insert(out_.end(), lacing_.begin(), lacing_.end());
  out_.insert(out_.end(), body_.begin(), body_.end());

  // Covers only this page, as `out_` may hold earlier ones, and is computed while the checksum
  // field is still zero.
  const std::uint32_t crc =
      ogg_crc32(std::span<const std::uint8_t>(out_.data() + start, out_.size() - start));
  for (int i = 0; i < 4; ++i) out_[start + kCrcOffset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));

  ++sequence_;
  lacing_.clear();
  body_.clear();
  first_segment_continues_ = false;
  packet_completed_on_page_ = false;
  page_granule_ = kNoGranule;
}

// The swap leaves `out_` empty, so no page is handed out twice.
std::vector<std::uint8_t> OggPageWriter::take_pages() {
  std::vector<std::uint8_t> pages;
  pages.swap(out_);
  return pages;
}

}  // namespace voxella::core
