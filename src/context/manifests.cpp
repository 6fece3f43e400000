// The permission manifests of the shell's command modules. Each module
// lists its commands once; its permissions follow from them by rule.

#include <algorithm>
#include <span>

#include "context/permissions.hpp"
#include "support/maps.hpp"

namespace context {
namespace {

using Names = std::span<const std::string_view>;

// One module's spans over the constant arrays below. `commands` drives the generated permissions,
// and `default_set` becomes the set named "default".
struct ModuleData {
  std::string_view name;
  Names commands;     // in byte order
  Names default_set;  // in stored order
};

// "core" has no commands of its own. Its default set only points at the default sets of the other
// core modules, split later at the last colon. "shell" is not among them.
constexpr std::string_view CORE_DEFAULT[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// Kept in byte order: the shell-version command sits where its name falls.
constexpr std::string_view APP_COMMANDS[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "deskview_version",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "supports_multiple_windows",
    "version",
};
// Each name is "allow-" plus a command with its underscores hyphenated. For example,
// "deskview_version" gives "allow-deskview-version". Members resolve as bare names, so a name with
// no generated permission is fatal.
constexpr std::string_view APP_DEFAULT[] = {
    "allow-version",          "allow-name",
    "allow-deskview-version", "allow-identifier",
    "allow-bundle-type",      "allow-register-listener",
    "allow-remove-listener",  "allow-supports-multiple-windows",
};
// Ties the header's constant to the spelling in APP_COMMANDS, so the two cannot drift apart
// unnoticed.
static_assert(SHELL_VERSION_COMMAND == "deskview_version");

// The default set below grants all four event commands.
constexpr std::string_view EVENT_COMMANDS[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view EVENT_DEFAULT[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                              "allow-emit-to"};

// "from_bytes" yields the permission "allow-from-bytes", which the default names.
constexpr std::string_view IMAGE_COMMANDS[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view IMAGE_DEFAULT[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                              "allow-rgba", "allow-size"};

constexpr std::string_view MENU_COMMANDS[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
// Names "allow-" for each of the 22 menu commands, so the default grants the whole menu module.
constexpr std::string_view MENU_DEFAULT[] = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};

constexpr std::string_view PATH_COMMANDS[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
// Covers all eight path commands.
constexpr std::string_view PATH_DEFAULT[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute",
};

constexpr std::string_view RESOURCES_COMMANDS[] = {"close"};
// The only resources command, and its default grants it.
constexpr std::string_view RESOURCES_DEFAULT[] = {"allow-close"};

constexpr std::string_view TRAY_COMMANDS[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
// Names all twelve tray commands.
constexpr std::string_view TRAY_DEFAULT[] = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

constexpr std::string_view WEBVIEW_COMMANDS[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
// Only four of the eighteen webview commands. create_webview and the setters get generated
// permissions, but no default names them.
constexpr std::string_view WEBVIEW_DEFAULT[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size",
                                                "allow-internal-toggle-devtools"};

constexpr std::string_view WINDOW_COMMANDS[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// Queries plus internal-toggle-maximize. Setters such as set_title and actions such as close
// appear in no default.
constexpr std::string_view WINDOW_DEFAULT[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};

constexpr std::string_view SHELL_COMMANDS[] = {"execute", "kill", "open", "spawn", "stdin_write"};
// Grants only open of the five shell commands. spawn, execute, kill and stdin_write are never
// reached by the grants.
constexpr std::string_view SHELL_DEFAULT[] = {"allow-open"};

// In the manifest map's own key order.
constexpr ModuleData MODULES[] = {
    {"core", {}, CORE_DEFAULT},
    {"core:app", APP_COMMANDS, APP_DEFAULT},
    {"core:event", EVENT_COMMANDS, EVENT_DEFAULT},
    {"core:image", IMAGE_COMMANDS, IMAGE_DEFAULT},
    {"core:menu", MENU_COMMANDS, MENU_DEFAULT},
    {"core:path", PATH_COMMANDS, PATH_DEFAULT},
    {"core:resources", RESOURCES_COMMANDS, RESOURCES_DEFAULT},
    {"core:tray", TRAY_COMMANDS, TRAY_DEFAULT},
    {"core:webview", WEBVIEW_COMMANDS, WEBVIEW_DEFAULT},
    {"core:window", WINDOW_COMMANDS, WINDOW_DEFAULT},
    {"shell", SHELL_COMMANDS, SHELL_DEFAULT},
};

// "set_as_app_menu" becomes "set-as-app-menu". Only underscores change.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The permission carries exactly one command, in the allow list or the deny list. Every other
// field stays empty.
Permission make_permission(std::string identifier, std::string_view command, bool allow) {
  Permission permission;
  permission.identifier = std::move(identifier);
  (allow ? permission.commands_allow : permission.commands_deny).emplace_back(command);
  return permission;
}

// Builds 2×N permissions for N commands: ten for "shell" and none for "core", whose manifest is
// just its default set.
PermissionManifest build_manifest(const ModuleData& module) {
  PermissionManifest manifest;
  // The identifier "default" is the id that ReferenceResolver compares against, so
  // "<module>:default" finds this set.
  manifest.default_set = PermissionSet{"default", "", {}};
  for (std::string_view member : module.default_set) {
    manifest.default_set->permissions.emplace_back(member);
  }
  // Ascending key order: every "allow-" before every "deny-".
  for (const char* prefix : {"allow-", "deny-"}) {
    // "allow-" and "deny-" differ in their first letter, so that letter decides the list.
    const bool allow = prefix[0] == 'a';
    for (std::string_view command : module.commands) {
      // "stdin_write" yields "allow-stdin-write". The permission itself keeps the underscore form,
      // so its key is "plugin:shell|stdin_write".
      std::string identifier = prefix + hyphenated(command);
      // A copy is needed because the identifier is also moved into the permission.
      std::string key = identifier;
      // Names are unique, so nothing is ever replaced.
      permission_map_insert(manifest.permissions, std::move(key),
                            make_permission(std::move(identifier), command, allow));
    }
  }
  // permission_sets and global_scope stay empty. Named set lookups therefore find nothing, and
  // only the default set is ever reached.
  return manifest;
}

}  // namespace

// Returns the manifest that was replaced, or nothing when the module is new.
std::optional<PermissionManifest> manifest_map_insert(ManifestMap& map, std::string module,
                                                      PermissionManifest manifest) {
  return support::insert_or_replace(map, std::move(module), std::move(manifest));
}

std::optional<Permission> permission_map_insert(TextMap<Permission>& map, std::string identifier,
                                                Permission permission) {
  return support::insert_or_replace(map, std::move(identifier), std::move(permission));
}

// Eleven modules with distinct names, so each insert adds a key and none replaces one.
ManifestMap build_manifests() {
  ManifestMap map;
  for (const ModuleData& module : MODULES) {
    manifest_map_insert(map, std::string(module.name), build_manifest(module));
  }
  return map;
}

}  // namespace context
