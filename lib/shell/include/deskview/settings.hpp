#pragma once
// The records an application hands to deskview: its settings, identity,
// built-in assets, default window icon and the authority that judges the
// pages' command calls. The application fills them; the shell only reads
// them.
//
// Everything here is header-only so that the shell and the application
// agree on one definition without a further library between them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/semver.hpp"
#include "support/url.hpp"

namespace deskview {

// The shell's own origin for built-in pages, "deskview://localhost": a URI
// scheme registered with the web engine, so that only the shell can answer
// it. A host name under ".localhost" would not do: the engine sends every
// such name to the loopback interface, where this program's own server, or
// any other program, may answer in the shell's name.
inline constexpr std::string_view ASSET_ORIGIN_SCHEME = "deskview";
inline constexpr std::string_view ASSET_ORIGIN_HOST = "localhost";

// ---------------------------------------------------------------------------
// One window

// What a web view loads: an external address, or a page of the built-in
// assets by its path (served from the asset origin).
class WindowUrl {
 public:
  static WindowUrl external(support::Url url) { return WindowUrl(std::move(url)); }
  static WindowUrl app(std::filesystem::path path) { return WindowUrl(std::move(path)); }

  bool is_external() const noexcept { return value_.index() == 0; }
  // Null unless the address is of that kind.
  const support::Url* external_url() const noexcept { return std::get_if<0>(&value_); }
  const std::filesystem::path* app_path() const noexcept { return std::get_if<1>(&value_); }

  friend bool operator==(const WindowUrl&, const WindowUrl&) = default;

 private:
  explicit WindowUrl(support::Url url) : value_(std::move(url)) {}
  explicit WindowUrl(std::filesystem::path path) : value_(std::move(path)) {}
  std::variant<support::Url, std::filesystem::path> value_;
};

enum class Theme { Light, Dark };

// The first style is the platform's ordinary title bar.
enum class TitleBarStyle { Visible, Transparent, Overlay };

enum class ScrollBarStyle { Default, FluentOverlay };

enum class BackgroundThrottlingPolicy { Disabled, Suspend, Throttle };

enum class WindowEffectState { FollowsWindowActiveState, Active, Inactive };

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

// Kept from extending past the screen: a plain switch, or a margin to keep.
using PreventOverflow = std::variant<bool, LogicalSize>;

struct WindowEffects {
  std::vector<std::string> effects;  // platform effect names, applied in order
  std::optional<WindowEffectState> state;
  std::optional<double> radius;
  std::optional<Color> color;
  friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};

// The title a window gets when its settings name none.
inline constexpr std::string_view DEFAULT_WINDOW_TITLE = "deskview";

// One window's settings, in the order of the window configuration's keys.
// A default-constructed record holds the shell's defaults.
// Keys GTK cannot apply (other platforms' title bars, effects, activities, data stores) are kept
// on purpose, unread: the entry records every key.
struct WindowSettings {
  std::string label = "main";                                         // label
  bool create = true;                                                 // create
  WindowUrl url = WindowUrl::app("index.html");                       // url
  std::optional<std::string> user_agent;                              // userAgent
  bool drag_drop_enabled = true;                                      // dragDropEnabled
  bool center = false;                                                // center
  std::optional<double> x;                                            // x
  std::optional<double> y;                                            // y
  double width = 800;                                                 // width
  double height = 600;                                                // height
  std::optional<double> min_width;                                    // minWidth
  std::optional<double> min_height;                                   // minHeight
  std::optional<double> max_width;                                    // maxWidth
  std::optional<double> max_height;                                   // maxHeight
  std::optional<PreventOverflow> prevent_overflow;                    // preventOverflow
  bool resizable = true;                                              // resizable
  bool maximizable = true;                                            // maximizable
  bool minimizable = true;                                            // minimizable
  bool closable = true;                                               // closable
  std::string title{DEFAULT_WINDOW_TITLE};                            // title
  bool fullscreen = false;                                            // fullscreen
  bool focus = true;                                                  // focus
  bool focusable = true;                                              // focusable
  bool transparent = false;                                           // transparent
  bool maximized = false;                                             // maximized
  bool visible = true;                                                // visible
  bool decorations = true;                                            // decorations
  bool always_on_bottom = false;                                      // alwaysOnBottom
  bool always_on_top = false;                                         // alwaysOnTop
  bool visible_on_all_workspaces = false;                             // visibleOnAllWorkspaces
  bool content_protected = false;                                     // contentProtected
  bool skip_taskbar = false;                                          // skipTaskbar
  std::optional<std::string> window_classname;                        // windowClassname
  std::optional<Theme> theme;                                         // theme
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;             // titleBarStyle
  std::optional<LogicalPosition> traffic_light_position;              // trafficLightPosition
  bool hidden_title = false;                                          // hiddenTitle
  bool accept_first_mouse = false;                                    // acceptFirstMouse
  std::optional<std::string> tabbing_identifier;                      // tabbingIdentifier
  std::optional<std::string> additional_browser_args;                 // additionalBrowserArgs
  bool shadow = true;                                                 // shadow
  std::optional<WindowEffects> window_effects;                        // windowEffects
  bool incognito = false;                                             // incognito
  std::optional<std::string> parent;                                  // parent
  std::optional<support::Url> proxy_url;                              // proxyUrl
  bool zoom_hotkeys_enabled = false;                                  // zoomHotkeysEnabled
  bool browser_extensions_enabled = false;                            // browserExtensionsEnabled
  bool use_https_scheme = false;                                      // useHttpsScheme
  std::optional<bool> devtools;                                       // devtools
  std::optional<Color> background_color;                              // backgroundColor
  std::optional<BackgroundThrottlingPolicy> background_throttling;    // backgroundThrottling
  bool javascript_disabled = false;                                   // javascriptDisabled
  bool allow_link_preview = true;                                     // allowLinkPreview
  bool disable_input_accessory_view = false;                          // disableInputAccessoryView
  std::optional<std::filesystem::path> data_directory;                // dataDirectory
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;  // dataStoreIdentifier
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;          // scrollBarStyle
  std::optional<std::string> activity_name;                           // activityName
  std::optional<std::string> created_by_activity_name;                // createdByActivityName
  std::optional<std::string> requested_by_scene_identifier;           // requestedBySceneIdentifier
  bool general_autofill_enabled = true;                               // generalAutofillEnabled

  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

// The shell's defaults: label "main", created at start, the built-in page
// "index.html", the default title, 800 by 600, the shell's own handling of
// dragged files on.
inline WindowSettings window_settings_default() { return WindowSettings{}; }

// ---------------------------------------------------------------------------
// The application

struct SecuritySettings {
  std::optional<std::string> csp;      // content-security policy of built-in pages
  std::optional<std::string> dev_csp;  // the same while developing
  bool freeze_prototype = false;
  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
};

struct AppSection {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  friend bool operator==(const AppSection&, const AppSection&) = default;
};

struct BuildSettings {
  // The front-end address; when set it is the base address that counts
  // as the application's own origin.
  std::optional<support::Url> frontend_url;
  std::optional<std::string> frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::vector<std::string>> features;
  friend bool operator==(const BuildSettings&, const BuildSettings&) = default;
};

// Packaging for release-style Linux packages.
struct PackagingReleaseSettings {
  std::string release = "1";
  std::map<std::string, std::string> files;  // installed path -> source path
  std::optional<std::vector<std::string>> depends;
  std::optional<std::string> desktop_template;
  friend bool operator==(const PackagingReleaseSettings&,
                         const PackagingReleaseSettings&) = default;
};

// Packaging that only states the lowest system version it runs on.
struct PackagingMinVersionSettings {
  std::optional<std::string> minimum_system_version = "14.0";
  std::optional<std::string> exception_domain;
  friend bool operator==(const PackagingMinVersionSettings&,
                         const PackagingMinVersionSettings&) = default;
};

// Disk-image packaging: the window that shows the application and the
// link to the applications folder.
struct DiskImageSettings {
  std::optional<std::string> minimum_system_version = "10.13";
  std::map<std::string, std::string> files;
  std::optional<std::string> background;
  LogicalSize window_size{660, 400};
  std::optional<LogicalPosition> window_position;
  LogicalPosition app_position{180, 170};
  LogicalPosition application_folder_position{480, 170};
  friend bool operator==(const DiskImageSettings&, const DiskImageSettings&) = default;
};

inline PackagingReleaseSettings packaging_release_defaults() { return {}; }
inline PackagingMinVersionSettings packaging_min_version_defaults() { return {}; }
inline DiskImageSettings disk_image_defaults() { return {}; }

struct PackagingSettings {
  bool active = false;
  std::vector<std::string> targets;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::vector<std::string> icons;  // relative paths, in order
  std::map<std::string, std::string> resources;
  std::map<std::string, std::string> file_associations;
  std::optional<std::string> copyright;
  std::optional<std::string> category;
  std::optional<std::string> license;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  PackagingReleaseSettings release = packaging_release_defaults();
  DiskImageSettings disk_image = disk_image_defaults();
  PackagingMinVersionSettings min_version = packaging_min_version_defaults();
  friend bool operator==(const PackagingSettings&, const PackagingSettings&) = default;
};

struct AppSettings {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSettings build;
  PackagingSettings packaging;
  // Settings for plugins, by plugin name.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  support::Version version;
  // Constant texts, referred to rather than copied.
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;  // the internal name of the package
};

// An image as 8-bit RGBA, rows from the top, not premultiplied. The bytes
// belong to whoever made the icon (usually a constant) and outlive it.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---------------------------------------------------------------------------
// Built-in assets

// An iteration the caller owns; next() gives nothing once it is exhausted.
class AssetIterator {
 public:
  virtual ~AssetIterator() = default;
  virtual std::optional<std::pair<std::string, std::vector<std::uint8_t>>> next() = 0;
};

class CspHashIterator {
 public:
  virtual ~CspHashIterator() = default;
  virtual std::optional<std::string> next() = 0;
};

// The shell reaches the application's built-in web assets only through
// these four operations.
class Assets {
 public:
  virtual ~Assets() = default;
  // Called once when the shell starts; tables of constant data need nothing.
  virtual void setup() {}
  // The asset's bytes, decompressed; absent when there is none at `path`.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // Every (path, bytes) pair.
  virtual std::unique_ptr<AssetIterator> iter() const = 0;
  // The content-security hashes recorded for `page`, then the global ones.
  virtual std::unique_ptr<CspHashIterator> csp_hashes(std::string_view page) const = 0;
};

// ---------------------------------------------------------------------------
// Command permissions

// Where the calling page comes from: the shell's own (local) origin, or a
// remote one with the page's address.
class Origin {
 public:
  static Origin local() { return Origin(std::monostate{}); }
  static Origin remote(support::Url page) { return Origin(std::move(page)); }

  bool is_local() const noexcept { return value_.index() == 0; }
  // The page's address; null for a local origin.
  const support::Url* remote_url() const noexcept { return std::get_if<1>(&value_); }

 private:
  explicit Origin(std::monostate) : value_(std::monostate{}) {}
  explicit Origin(support::Url url) : value_(std::move(url)) {}
  std::variant<std::monostate, support::Url> value_;
};

// Judges the command calls of pages. The shell splits and dispatches the
// command itself; it asks the authority only whether the call is granted.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // True when the grant admits `command` (the text exactly as the page sent
  // it) from a page of `origin` in the web view `web_view_label` of the
  // window `window_label`.
  virtual bool resolve(std::string_view command, std::string_view window_label,
                       std::string_view web_view_label, const Origin& origin) const = 0;
  // When true, application commands (texts without the "plugin:" prefix)
  // from local pages go through resolve() as well; otherwise they pass.
  virtual bool check_app_commands() const = 0;
};

// ---------------------------------------------------------------------------
// Everything the shell runs with

struct AppContext {
  AppSettings settings;
  std::unique_ptr<Assets> assets;
  std::optional<Icon> default_window_icon;
  PackageInfo package_info;
  std::unique_ptr<CommandAuthority> authority;
};

}  // namespace deskview
