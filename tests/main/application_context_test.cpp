/*
 * Builds the application context over a tiny in-memory page store and compares its identity,
 * window, plugin settings and icon with fixed expected values. Four tests call the generator
 * through one helper and get a fresh context each. The thread test goes through the large-stack
 * builder instead, and the last test checks how a malformed built-in value is reported. The
 * expected values are written out here, so a change to a built-in value must be repeated.
 */
#include "main/application_context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/built_in_value.h"
#include "main/context_thread.h"

namespace voxella::main {
namespace VOXELLA_FILE_LOCAL {

class FakePages : public PageStore {
 public:
  // The returned view points at a string literal, which lives for the whole program, so it stays
  // valid after the store is gone. The path must match exactly: "/index.html" finds nothing.
  std::optional<std::string_view> find(std::string_view path) const override {
    if (path == "index.html") return std::string_view("<!doctype html>");
    return std::nullopt;
  }
};

ApplicationContext built() { return generate_context(std::make_unique<FakePages>()); }

std::string base64_decode(std::string_view text) {
  // Base64 text is longer than what it decodes to, so a buffer of the input's size is enough: 152
  // characters give at most 114 bytes. The real length is known only after the call, hence the
  // resize.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // With no ignore set and no end pointer, libsodium refuses stray characters, line breaks
  // included, so the caller must cut them off first. A refusal becomes an empty string, which the
  // callers' own checks then catch.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

TEST(ApplicationContext, CarriesTheProductIdentity) {
  const ApplicationContext context = built();
  EXPECT_EQ(context.config.product_name, "VOXELLA");
  EXPECT_EQ(context.config.version, "0.2.8");
  EXPECT_EQ(context.config.identifier, "com.kestrelfin.cn");
  EXPECT_EQ(context.package.name, "VOXELLA");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 2, 8, "", ""}));
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.package_name, "desktop_voice_input");
  EXPECT_FALSE(context.config.security.content_security_policy.has_value());
  EXPECT_FALSE(context.config.tray_icon.has_value());
  EXPECT_EQ(context.config.bundle.icons, std::vector<std::string>{"icons/icon.ico"});
  EXPECT_EQ(context.config.build.frontend_dist, "../dist");
  const HttpUrl& dev = context.config.build.dev_server_url;
  EXPECT_EQ(to_string(dev), "http://localhost:5173/");
  EXPECT_EQ(dev.port, 5173);
}

TEST(ApplicationContext, DeclaresOnlyTheMainWindowAtItsMinimumSize) {
  const ApplicationContext context = built();
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowRecord& main = context.config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.url.kind, WindowUrl::Kind::App);
  EXPECT_EQ(main.url.target, "index.html");
  EXPECT_TRUE(context.pages->find(main.url.target).has_value());
  EXPECT_EQ(main.width, 1180.0);
  EXPECT_EQ(main.height, 820.0);
  // The minimum equals the opening size and there is no maximum, so the window can grow but not
  // shrink.
  EXPECT_EQ(main.min_width, 1180.0);
  EXPECT_EQ(main.min_height, 820.0);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_FALSE(main.max_height.has_value());
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_TRUE(main.visible && main.focus && main.decorations && main.shadow);
  EXPECT_FALSE(main.center || main.always_on_top || main.skip_taskbar || main.transparent);
  EXPECT_EQ(main.theme, Theme::Light);
  EXPECT_EQ(main.title, "");
  // No window names a data folder, so browser data lands in the identifier's folder.
  EXPECT_FALSE(main.data_directory.has_value());
}

TEST(ApplicationContext, PluginSettingsHoldTheDeepLinkSchemeAndTheUpdater) {
  const ApplicationContext context = built();
  const PluginSettings& plugins = context.config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].first, "deep-link");
  EXPECT_EQ(base::json::write(plugins[0].second), R"({"desktop":{"schemes":["voxella"]}})");
  EXPECT_EQ(plugins[1].first, "updater");

  const base::json::Value& updater = plugins[1].second;
  ASSERT_TRUE(updater.is_object());
  ASSERT_EQ(updater.as_object().size(), 2u);
  const base::json::Array& endpoints = updater.find("endpoints")->as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string& endpoint = endpoints[0].as_string();
  EXPECT_EQ(endpoint.size(), 42u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/releases/latest.json"));

  // The key is the base64 of a minisign public-key file whose key line holds an Ed25519 key.
  const std::string& pubkey = updater.find("pubkey")->as_string();
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  const std::size_t newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  ASSERT_TRUE(file.ends_with("\n"));
  // Skips the comment line and the final line break: what lies between them is size - newline - 2
  // characters long. Left in, the break would make this second decode fail.
  const std::string key = base64_decode(std::string_view(file).substr(newline + 1, file.size() - newline - 2));
  // Two algorithm letters, eight bytes of key id and a 32-byte Ed25519 key make 42 bytes.
  ASSERT_EQ(key.size(), 2u + 8u + crypto_sign_PUBLICKEYBYTES);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(ApplicationContext, DefaultIconIsTheConstantSixteenPixelImage) {
  const ApplicationContext context = built();
  const Icon& icon = context.default_window_icon;
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Referenced in place: every context points at the same constant bytes.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());

  auto pixel = [&icon](std::size_t row, std::size_t col) {
    // Four bytes a pixel, row after row: row 15, column 15 starts at (15 * 16 + 15) * 4 = 1020,
    // the last pixel of the 1024 bytes.
    const std::uint8_t* p = icon.rgba.data() + (row * 16 + col) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  for (const auto& [row, col] : std::vector<std::pair<int, int>>{{0, 0}, {0, 15}, {15, 0}, {15, 15}}) {
    EXPECT_EQ(pixel(row, col)[3], 0) << row << "," << col;
  }
  EXPECT_EQ(pixel(0, 1), (std::vector<int>{38, 38, 43, 255}));
  std::map<std::vector<int>, int> colours;
  for (std::size_t row = 0; row < 16; ++row) {
    for (std::size_t col = 0; col < 16; ++col) ++colours[pixel(row, col)];
  }
  // The count is read before the lookup below, because operator[] would add a missing colour and
  // raise it. The three are the dark one above, white and the transparent corners, which therefore
  // share a single value.
  EXPECT_EQ(colours.size(), 3u);
  EXPECT_GT(colours[(std::vector<int>{255, 255, 255, 255})], 0);
}

TEST(ApplicationContext, IsBuiltOnTheLargeStackThread) {
  auto context = build_context_on_stack_thread(std::make_unique<FakePages>());
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->config.product_name, "VOXELLA");
  ASSERT_NE(context->pages, nullptr);
  EXPECT_EQ(context->capabilities.allowed_commands.size(), 115u);

  // A null store makes the build fail; the caller gets an error result with a prefix before the
  // generator's own message, not an exception.
  auto failed = build_context_on_stack_thread(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "generated context failed during creation: generate_context needs the web-page store");
}

TEST(ApplicationContext, BrokenBuiltInValueStopsTheBuildWithTheParseError) {
  try {
    (void)expect_built_in(parse_semantic_version("0.2"));
    FAIL() << "a malformed built-in value must not pass";
  } catch (const std::logic_error& error) {
    // The exception text wraps the parser's message, so a change to either wording breaks this
    // comparison. "0.2" is refused because it has no patch number.
    EXPECT_STREQ(error.what(),
                 "called `Result::unwrap()` on an `Err` value: Error(\"invalid semantic version \"0.2\": expected "
                 "major.minor.patch\")");
  }
}

}  // namespace
}  // namespace voxella::main
