/*
 * Assembles the application context from constants and built-in tables. generate_context takes the
 * page store, fills the configuration with one window record and the JSON settings of two plugins,
 * then adds the package record, the icon and the capability table. A built-in value that fails to
 * parse leaves by exception, so a context that is returned is complete. Nothing here keeps state
 * between calls: each call builds a fresh context around the store it is given.
 */
#include "main/application_context.h"

#include <stdexcept>
#include <utility>

#include "main/built_in_value.h"
#include "main/site_hosts.h"

namespace voxella::main {
namespace {

// The main window takes this pair both as its opening size and as its minimum size, so changing a
// number here moves both together.
constexpr double kMainWidth = 1180.0;
constexpr double kMainHeight = 820.0;
constexpr std::string_view kDevServerUrl = "http://localhost:5173/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kBundleIcon = "icons/icon.ico";
constexpr std::string_view kPackageDescription = "AI 语音输入桌面端核心";
constexpr std::string_view kPackageName = "desktop_voice_input";
constexpr std::string_view kMissingPageStore = "generate_context needs the web-page store";

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Yields {"desktop": {"schemes": ["voxella"]}}, built from the inside out so that each finished
// part can be moved into the one around it.
Value deep_link_settings() {
  Array schemes{Value(kDeepLinkScheme)};
  Object desktop{{"schemes", Value(std::move(schemes))}};
  return Value(Object{{"desktop", Value(std::move(desktop))}});
}

// Yields an object with "endpoints" and "pubkey"; the endpoints are a list even though it holds a
// single manifest address.
Value updater_settings() {
  Array endpoints{Value(kReleaseManifestUrl)};
  Value pubkey(kUpdaterPublicKey);
  return Value(Object{{"endpoints", Value(std::move(endpoints))}, {"pubkey", std::move(pubkey)}});
}

}  // namespace

// WindowRecord sets no defaults of its own, so every field is spelled out here. C++ requires
// designated initialisers to follow the declaration order, so a field added to the struct needs
// its entry at the same place in this list.
WindowRecord main_window_record() {
  return WindowRecord{
      .label = "main",
      .create = true,
      .url = WindowUrl{WindowUrl::Kind::App, std::string(kMainPage)},
      .user_agent = std::nullopt,
      .drag_drop_enabled = true,
      .center = false,
      .x = std::nullopt,
      .y = std::nullopt,
      .width = kMainWidth,
      .height = kMainHeight,
      .min_width = kMainWidth,
      .min_height = kMainHeight,
      .max_width = std::nullopt,
      .max_height = std::nullopt,
      .prevent_overflow = std::nullopt,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .title = "",
      .fullscreen = false,
      .focus = true,
      .focusable = true,
      .transparent = false,
      .maximized = false,
      .visible = true,
      .decorations = true,
      .always_on_bottom = false,
      .always_on_top = false,
      .visible_on_all_workspaces = false,
      .content_protected = false,
      .skip_taskbar = false,
      .window_classname = std::nullopt,
      .theme = Theme::Light,
      .title_bar_style = TitleBarStyle::Visible,
      .traffic_light_position = std::nullopt,
      .hidden_title = false,
      .accept_first_mouse = false,
      .tabbing_identifier = std::nullopt,
      .additional_browser_args = std::nullopt,
      .shadow = true,
      .window_effects = std::nullopt,
      .incognito = false,
      .parent = std::nullopt,
      .proxy_url = std::nullopt,
      .zoom_hotkeys_enabled = false,
      .browser_extensions_enabled = false,
      .use_https_scheme = false,
      .devtools = std::nullopt,
      .background_color = std::nullopt,
      .background_throttling = std::nullopt,
      .javascript_disabled = false,
      .allow_link_preview = true,
      .disable_input_accessory_view = false,
      .data_directory = std::nullopt,
      .data_store_identifier = std::nullopt,
      .scroll_bar_style = ScrollBarStyle::Default,
      .activity_name = std::nullopt,
      .created_by_activity_name = std::nullopt,
      .requested_by_scene_identifier = std::nullopt,
      .general_autofill_enabled = true,
  };
}

ApplicationContext generate_context(std::unique_ptr<PageStore> pages) {
  // Checked before anything is built, so that no context ever carries an empty page store.
  if (!pages) throw std::logic_error(std::string(kMissingPageStore));

  ApplicationConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window_record());
  config.build.dev_server_url = expect_built_in(parse_http_url(kDevServerUrl));
  config.build.frontend_dist = std::string(kFrontendDist);
  config.bundle.icons.emplace_back(kBundleIcon);
  config.plugins.emplace_back(std::string(kDeepLinkPlugin), deep_link_settings());
  config.plugins.emplace_back(std::string(kUpdaterPlugin), updater_settings());

  // The version is held in two forms: as the text "0.2.8" in the configuration and as a parsed
  // SemanticVersion here. Both come from kVersion, so they cannot drift apart.
  PackageRecord package{
      .name = std::string(kProductName),
      .version = expect_built_in(parse_semantic_version(kVersion)),
      .authors = "",
      .description = std::string(kPackageDescription),
      .package_name = std::string(kPackageName),
  };

  // The initialisers run in the order written, so the store is moved last. If building the
  // capability table throws, `pages` still owns the store and frees it while the stack unwinds.
  return ApplicationContext{
      .config = std::move(config),
      .package = std::move(package),
      .default_window_icon = default_window_icon(),
      .capabilities = build_capability_table(),
      .pages = std::move(pages),
  };
}

}  // namespace voxella::main
