#pragma once
// The built-in application configuration: one ApplicationContext built from constants once per
// process, before the framework's event loop starts, and read-only afterwards. Nothing of it comes
// from a file, the registry or the environment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "main/capability_table.h"
#include "main/default_icon.h"
#include "main/http_url.h"
#include "main/page_store.h"
#include "main/semantic_version.h"

namespace voxella::main {

inline constexpr std::string_view kProductName = "VOXELLA";
inline constexpr std::string_view kVersion = "0.2.8";
// Also names the folder of the pages' browser data inside the user's local application-data folder.
inline constexpr std::string_view kIdentifier = "com.kestrelfin.cn";
inline constexpr std::string_view kMainPage = "index.html";
inline constexpr std::string_view kDeepLinkScheme = "voxella";
// Base64 of the minisign public-key file that release manifests are signed against. Public data:
// the matching secret key stays with the release process.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDkzODc5NUJFNEI0QjM2QwpSV1JzczdUa1czazRTY09uRHZIWGRIVXcxcjFC"
    "OXVpdlpFK3kyT25YUVdiNkNNWEtjMUJDSERqcgo=";
// Plugin names in the plugin settings.
inline constexpr std::string_view kDeepLinkPlugin = "deep-link";
inline constexpr std::string_view kUpdaterPlugin = "updater";

// --- the framework's window definition ----------------------------------------------------------

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };

struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};
// Keep the window inside the monitor's work area: on/off, or with a margin.
using PreventOverflow = std::variant<bool, LogicalSize>;
struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<Rgba> color;
};

// What a window shows: a page of the web-page store by its path, or an outside address.
struct WindowUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string target;
};

// Every field of the framework's window configuration, in the order of its keys ("label",
// "create", "url", ...). Numbers are logical pixels; an empty optional means the framework's
// default applies.
struct WindowRecord {
  std::string label;
  bool create;
  WindowUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled;
  bool center;
  std::optional<double> x;
  std::optional<double> y;
  double width;
  double height;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  std::string title;
  bool fullscreen;
  bool focus;
  bool focusable;
  bool transparent;
  bool maximized;
  bool visible;
  bool decorations;
  bool always_on_bottom;
  bool always_on_top;
  bool visible_on_all_workspaces;
  bool content_protected;
  bool skip_taskbar;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title;
  bool accept_first_mouse;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow;
  std::optional<WindowEffects> window_effects;
  bool incognito;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled;
  bool browser_extensions_enabled;
  bool use_https_scheme;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled;
  bool allow_link_preview;
  bool disable_input_accessory_view;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled;
};

// --- the configuration record -------------------------------------------------------------------

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none: pages are served without one
  bool freeze_prototype = false;                       // the pages' object prototype is left as it is
  bool isolation_layer = false;                        // page messages go straight to the command bridge
};

struct BuildSettings {
  HttpUrl dev_server_url;     // the front end's development server; released builds use the store
  std::string frontend_dist;  // the folder of built pages the web-page store is made from
};

struct BundleSettings {
  std::vector<std::string> icons;
};

// Plugin name to its settings, in insertion order: "deep-link", then "updater".
using PluginSettings = base::json::Object;

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowRecord> windows;  // the main window only; the others are made in code
  SecuritySettings security;
  bool inject_global_api = false;        // pages reach the framework through their own script modules
  std::optional<std::string> tray_icon;  // none: the tray icon is set up in code
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct PackageRecord {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ApplicationContext {
  ApplicationConfig config;
  PackageRecord package;
  Icon default_window_icon;
  CapabilityTable capabilities;
  std::unique_ptr<PageStore> pages;
};

// The main window record: 1180 x 820 logical pixels and never smaller, visible, focused, light.
WindowRecord main_window_record();

// Builds the whole context from constants and takes ownership of `pages`, which must not be null.
// It has no error result: a built-in value that fails to parse, or a missing page store, is a
// programmer error and throws std::logic_error.
ApplicationContext generate_context(std::unique_ptr<PageStore> pages);

}  // namespace voxella::main
