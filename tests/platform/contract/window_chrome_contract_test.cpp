// Contracts of the window chrome port: DWM attributes, the extended style, icons from an icon
// file and from masks, WM_SETICON / WM_GETICON.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

constexpr int kSizes[] = {16, 20, 24, 30, 32, 36, 40, 44, 48, 64, 128, 256};

// Little-endian; bytes past the value's eight are zero.
void put(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>(i < 8 ? (value >> (8 * i)) & 0xFF : 0));
}

// An icon file of the application icon's layout: one 32-bit bitmap per size (blank pixels).
std::vector<std::byte> icon_file() {
  std::vector<std::vector<std::byte>> images;
  for (int s : kSizes) {
    const std::size_t mask = static_cast<std::size_t>((s + 31) / 32 * 4 * s);
    const std::size_t pixels = static_cast<std::size_t>(s) * s * 4;
    std::vector<std::byte> image;
    put(image, 40, 4);
    put(image, static_cast<std::uint32_t>(s), 4);
    put(image, static_cast<std::uint32_t>(2 * s), 4);
    put(image, 1, 2);
    put(image, 32, 2);
    put(image, 0, 4);
    put(image, pixels + mask, 4);
    put(image, 0, 16);
    image.resize(image.size() + pixels + mask, std::byte{0});
    images.push_back(std::move(image));
  }
  std::vector<std::byte> file;
  put(file, 0, 2);
  put(file, 1, 2);
  put(file, images.size(), 2);
  std::size_t offset = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int dim = kSizes[i] >= 256 ? 0 : kSizes[i];
    put(file, static_cast<std::uint64_t>(dim), 1);
    put(file, static_cast<std::uint64_t>(dim), 1);
    put(file, 0, 2);
    put(file, 1, 2);
    put(file, 32, 2);
    put(file, images[i].size(), 4);
    put(file, offset, 4);
    offset += images[i].size();
  }
  for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());
  return file;
}

class WindowChromeContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }
  std::unique_ptr<PortEnv> env_;
};

// The system reads the directory it is given as a resource directory, whatever it is: the whole
// file handed to it is misread past its first entry (its 16-byte entries read as 14-byte ones),
// and these answers are what that misreading gives on both.
TEST_P(WindowChromeContract, LookupPicksTheSameImageForEveryRequestedSize) {
  const std::vector<std::byte> file = icon_file();
  struct Case {
    int px;
    int offset;
  };
  const Case cases[] = {{16, 198},    {20, 198},    {24, 198},    {30, 198},    {36, 25782},  {42, 25782},
                        {48, 25782},  {64, 25782},  {96, 16936},  {128, 16936}, {192, 16936}, {256, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(env_->chrome().lookup_icon_id_from_directory_ex(file, true, c.px, c.px, os::kLrDefaultColor), c.offset)
        << c.px;
  }
}

// The same directory in the layout of an icon group resource, which is what the look-up is
// made for: each 16-byte entry's trailing offset becomes a 16-bit id, here the entry's place + 1.
std::vector<std::byte> resource_directory(const std::vector<std::byte>& file) {
  std::vector<std::byte> dir(file.begin(), file.begin() + 6);
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const auto entry = file.begin() + static_cast<std::ptrdiff_t>(6 + 16 * i);
    dir.insert(dir.end(), entry, entry + 12);
    put(dir, i + 1, 2);
  }
  return dir;
}

// Given a resource directory, the look-up answers the id of the nearest image: every image is
// reachable, the 256 px one included.
TEST_P(WindowChromeContract, LookupOverAResourceDirectoryAnswersTheNearestImagesId) {
  const std::vector<std::byte> dir = resource_directory(icon_file());
  struct Case {
    int px;
    int id;
  };
  const Case cases[] = {{16, 1}, {17, 1}, {20, 2},  {24, 3},  {30, 4},   {32, 5},   {36, 6},   {40, 7},
                        {44, 8}, {48, 9}, {60, 10}, {64, 10}, {100, 11}, {128, 11}, {200, 12}, {256, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(env_->chrome().lookup_icon_id_from_directory_ex(dir, true, c.px, c.px, os::kLrDefaultColor), c.id)
        << c.px;
  }
}

TEST_P(WindowChromeContract, TheBigIconSetIsTheOneWmGetIconAnswers) {
  auto& chrome = env_->chrome();
  const os::Hwnd hwnd = env_->open_text_window("Icons", FieldKind::Text);
  const std::vector<std::byte> file = icon_file();
  auto big = chrome.create_icon_from_resource_ex(std::span(file).subspan(198), true, os::kIconResourceVersion, 24,
                                                 24, os::kLrDefaultColor);
  ASSERT_TRUE(big.ok()) << big.error();
  (void)chrome.send_set_icon(hwnd, os::kIconBig, *big);
  EXPECT_EQ(chrome.send_get_icon(hwnd, os::kIconBig), *big);

  const int small = 24;
  const std::size_t bytes = static_cast<std::size_t>((small + 15) / 16 * 2 * small);
  const std::vector<std::uint8_t> and_mask(bytes, 0xFF);
  const std::vector<std::uint8_t> xor_mask(bytes, 0x00);
  auto clear = chrome.create_icon(small, small, 1, 1, and_mask, xor_mask);
  ASSERT_TRUE(clear.ok()) << clear.error();
  (void)chrome.send_set_icon(hwnd, os::kIconSmall, *clear);
  EXPECT_EQ(chrome.send_get_icon(hwnd, os::kIconSmall), *clear);
  EXPECT_EQ(chrome.send_get_icon(hwnd, os::kIconBig), *big);
}

TEST_P(WindowChromeContract, TheExtendedStyleReadsBackAndTheFrameCanBeRecomputed) {
  auto& chrome = env_->chrome();
  const os::Hwnd hwnd = env_->open_text_window("Style", FieldKind::Text);
  auto style = chrome.get_window_long_ptr(hwnd, os::kGwlExStyle);
  ASSERT_TRUE(style.ok());
  ASSERT_TRUE(chrome.set_window_long_ptr(hwnd, os::kGwlExStyle, *style | os::kWsExDlgModalFrame).ok());
  auto now = chrome.get_window_long_ptr(hwnd, os::kGwlExStyle);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now & os::kWsExDlgModalFrame, os::kWsExDlgModalFrame);
  EXPECT_TRUE(chrome.set_window_pos(hwnd, os::kNullHwnd, 0, 0, 0, 0, 0x0027).ok());
  // A window that does not exist is the system's error, at once.
  EXPECT_FALSE(chrome.get_window_long_ptr(0xDEAD0, os::kGwlExStyle).ok());
  EXPECT_FALSE(chrome.set_window_pos(0xDEAD0, os::kNullHwnd, 0, 0, 0, 0, 0x0027).ok());
}

// The caption attributes come back at once, set or refused with an HRESULT: systems without
// caption colours refuse them, Windows refuses a window that does not exist, and Wine's DWM
// accepts every call.
TEST_P(WindowChromeContract, DwmAttributesAreSetOrRefusedAtOnce) {
  auto& chrome = env_->chrome();
  const os::Hwnd hwnd = env_->open_text_window("Caption", FieldKind::Text);
  const std::byte colour[4] = {std::byte{0xF5}, std::byte{0xF5}, std::byte{0xF7}, std::byte{0x00}};
  for (os::Hwnd target : {hwnd, os::Hwnd{0xDEAD0}}) {
    auto set = chrome.dwm_set_window_attribute(target, os::kDwmwaCaptionColor, colour);
    if (!set.ok()) {
      EXPECT_GE(set.error(), 0x80000000u) << target;
    }
  }
}

TEST_P(WindowChromeContract, BadIconBytesAreRefused) {
  auto& chrome = env_->chrome();
  const std::vector<std::byte> junk(64, std::byte{0x7F});
  EXPECT_FALSE(chrome.create_icon_from_resource_ex(junk, true, os::kIconResourceVersion, 24, 24, os::kLrDefaultColor).ok());
  EXPECT_EQ(chrome.lookup_icon_id_from_directory_ex(junk, true, 24, 24, os::kLrDefaultColor), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, WindowChromeContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace
}  // namespace voxella::platform::testing
