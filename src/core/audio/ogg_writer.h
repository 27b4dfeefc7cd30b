#pragma once
// OggPageWriter: writes one logical Ogg stream (RFC 3533 framing) into an in-memory buffer.
// A page closes when the caller asks for a page end, at the end of the stream, or as soon as its
// segment table holds 255 lacing values — never earlier, so the page layout is fully decided by
// the caller's requests.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace voxella::core {

// The Ogg CRC-32 (polynomial 0x04C11DB7, no reflection, zero initial value and final xor).
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes);

// How a packet ends its page.
enum class OggPacketEnd {
  Continue,   // the page may take more packets
  PageEnd,    // close the page after this packet
  StreamEnd,  // close the page and mark it as the end of the stream
};

class OggPageWriter {
 public:
  explicit OggPageWriter(std::uint32_t serial);

  // Appends one packet with the granule position of its last sample. Fails once the stream ended.
  base::Result<void> write_packet(std::span<const std::uint8_t> packet, std::int64_t granule, OggPacketEnd end);

  // Every completed page since the last call, in order.
  std::vector<std::uint8_t> take_pages();

  bool ended() const { return ended_; }

 private:
  void close_page(bool end_of_stream);

  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;
  bool ended_ = false;
  bool first_segment_continues_ = false;
  bool packet_completed_on_page_ = false;
  std::int64_t page_granule_ = -1;
  std::vector<std::uint8_t> lacing_;
  std::vector<std::uint8_t> body_;
  std::vector<std::uint8_t> out_;
};

}  // namespace voxella::core
