#include "core/audio/ogg_writer.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/audio/ogg_page_parser.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using testing::parse_ogg;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

TEST(OggWriter, CrcMatchesTheStandardCheckValue) {
  constexpr std::string_view kCheck = "123456789";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(kCheck.data()), kCheck.size());
  EXPECT_EQ(ogg_crc32(data), 0x89A1897Fu);
  EXPECT_EQ(ogg_crc32({}), 0u);
}

TEST(OggWriter, PagesCloseOnRequestAtStreamEndAndWhenTheSegmentTableIsFull) {
  struct Case {
    const char* name;
    std::size_t packets;         // written with Continue, granule = index + 1
    std::size_t packet_bytes;
    std::vector<std::size_t> lacing_per_page;
  };
  const Case cases[] = {
      {"one small page", 3, 10, {4}},                    // 3 + the final packet
      {"full segment table", 300, 10, {255, 46}},
      {"exactly full with the final packet", 254, 1, {255}},
      {"packet spanning pages", 1, 255 * 300, {255, 47}},  // 300 × 255, a 0 terminator, the final packet
  };
  for (const Case& c : cases) {
    OggPageWriter w(0x42656C6C);
    for (std::size_t i = 0; i < c.packets; ++i) {
      ASSERT_TRUE(w.write_packet(bytes_of(c.packet_bytes, static_cast<std::uint8_t>(i)), static_cast<std::int64_t>(i + 1),
                                 OggPacketEnd::Continue));
    }
    ASSERT_TRUE(w.write_packet(bytes_of(1, 0xEE), 9999, OggPacketEnd::StreamEnd));
    const auto pages = w.take_pages();
    const auto parsed = parse_ogg(pages);
    ASSERT_TRUE(parsed.error.empty()) << c.name << ": " << parsed.error;
    ASSERT_EQ(parsed.pages.size(), c.lacing_per_page.size()) << c.name;
    for (std::size_t p = 0; p < parsed.pages.size(); ++p) {
      const auto& page = parsed.pages[p];
      EXPECT_EQ(page.lacing.size(), c.lacing_per_page[p]) << c.name << " page " << p;
      EXPECT_TRUE(page.crc_ok) << c.name;
      EXPECT_EQ(page.serial, 0x42656C6Cu);
      EXPECT_EQ(page.sequence, p);
      EXPECT_EQ(page.bos(), p == 0) << c.name;
      EXPECT_EQ(page.eos(), p + 1 == parsed.pages.size()) << c.name;
    }
    EXPECT_EQ(parsed.packets.size(), c.packets + 1) << c.name;
    EXPECT_EQ(parsed.pages.back().granule, 9999) << c.name;
  }
}

TEST(OggWriter, GranuleIsTheLastCompletedPacketsOrMinusOne) {
  OggPageWriter w(1);
  ASSERT_TRUE(w.write_packet(bytes_of(10, 1), 100, OggPacketEnd::Continue));
  ASSERT_TRUE(w.write_packet(bytes_of(20, 2), 200, OggPacketEnd::PageEnd));
  // A packet longer than one page: its first page completes nothing.
  ASSERT_TRUE(w.write_packet(bytes_of(255 * 255 + 5, 3), 300, OggPacketEnd::StreamEnd));
  const auto parsed = parse_ogg(w.take_pages());
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  ASSERT_EQ(parsed.pages.size(), 3u);
  EXPECT_EQ(parsed.pages[0].granule, 200);
  EXPECT_EQ(parsed.pages[1].granule, -1);
  EXPECT_FALSE(parsed.pages[1].continued());
  EXPECT_TRUE(parsed.pages[2].continued());
  EXPECT_EQ(parsed.pages[2].granule, 300);
  ASSERT_EQ(parsed.packets.size(), 3u);
  EXPECT_EQ(parsed.packets[2].size(), 255u * 255 + 5);
}

TEST(OggWriter, NothingIsWrittenAfterTheEndOfTheStream) {
  OggPageWriter w(1);
  ASSERT_TRUE(w.write_packet(bytes_of(3, 1), 1, OggPacketEnd::StreamEnd));
  const auto before = w.take_pages();
  const auto late = w.write_packet(bytes_of(3, 1), 2, OggPacketEnd::Continue);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "stream already ended");
  EXPECT_TRUE(w.take_pages().empty());
  EXPECT_TRUE(w.ended());
  EXPECT_EQ(parse_ogg(before).pages.size(), 1u);
}

TEST(OggWriter, TakePagesReturnsOnlyWholePagesOnce) {
  OggPageWriter w(1);
  ASSERT_TRUE(w.write_packet(bytes_of(3, 1), 1, OggPacketEnd::Continue));
  EXPECT_TRUE(w.take_pages().empty());  // the page is still open
  ASSERT_TRUE(w.write_packet(bytes_of(3, 1), 2, OggPacketEnd::PageEnd));
  EXPECT_EQ(parse_ogg(w.take_pages()).pages.size(), 1u);
  EXPECT_TRUE(w.take_pages().empty());
}

}  // namespace
}  // namespace voxella::core
