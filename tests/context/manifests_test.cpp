/*
 * Checks the permission manifests that context::build_manifests produces against expectations
 * written out by hand. It checks the module keys and their order, counts per module, and the rule
 * that turns each command into an allow-/deny- permission pair. It also checks default-set
 * contents and order, and the "core" set that gathers the other core modules' defaults. The built
 * map is made once by manifests() and read by every test. MODULES is an independent table that the
 * tests compare with that map, using keys_of, words and hyphenated to turn maps and
 * space-separated strings into comparable vectors. The last test checks that both insert helpers
 * replace an entry and hand back the old value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.hpp"

namespace {

using context::ManifestMap;
using context::Permission;
using context::PermissionManifest;

// The function-local static is built on the first call only, so all tests share one map, and it is
// const so no test can change what another sees.
const ManifestMap& manifests() {
  static const ManifestMap map = context::build_manifests();
  return map;
}

// Keys come out in the map's own iteration order, so comparing the result with a vector checks
// order as well as membership.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Splits on spaces, skipping runs of them, so an empty string gives an empty vector, as for the
// commands of "core". For " a  b", the word at 1 ends at 2 giving "a"; the scan then resumes at 4,
// and "b" runs to the end.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string_view::npos) {
    // For the last word find returns npos, and the min clamps it to the text's size so that substr
    // gets the right length.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Turns a command name into the form used in permission names, e.g. "set_icon" becomes "set-icon".
std::string hyphenated(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// What each module offers pages, written down here on its own rather than
// taken from the builder's tables, so that a command dropped, added or
// misspelt there, or a default set changed, shows up as a difference.
// Commands stand in byte order, default-set members in their stored order.
struct ModuleCase {
  // Must match a key of the built map exactly; the table lists modules in the same byte order as
  // the map.
  const char* module;
  // Space-separated and sorted, empty for a module with no commands of its own.
  const char* commands;
  // Space-separated, in the order the built default set stores them, which need not be sorted.
  const char* default_set;
};

const ModuleCase MODULES[] = {
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default "
     "core:app:default core:image:default core:resources:default core:menu:default "
     "core:tray:default"},
    // deskview_version reports the shell's own version under the shell's name.
    {"core:app",
     "app_hide app_show bundle_type default_window_icon deskview_version "
     "fetch_data_store_identifiers identifier name register_listener remove_data_store "
     "remove_listener set_app_theme set_dock_visibility supports_multiple_windows version",
     "allow-version allow-name allow-deskview-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten",
     "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items "
     "allow-get allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu "
     "allow-text allow-set-text allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname "
     "allow-extname allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
     "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu "
     "allow-set-tooltip allow-set-title allow-set-visible allow-set-temp-dir-path "
     "allow-set-icon-as-template allow-set-icon-with-as-template "
     "allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size "
     "allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position "
     "destroy get_all_windows hide inner_position inner_size internal_toggle_maximize "
     "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "maximize minimize monitor_from_point outer_position outer_size primary_monitor "
     "request_user_attention scale_factor scene_identifier set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable "
     "set_fullscreen set_icon set_ignore_cursor_events set_max_size set_maximizable "
     "set_min_size set_minimizable set_overlay_icon set_position set_progress_bar "
     "set_resizable set_shadow set_simple_fullscreen set_size set_size_constraints "
     "set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position "
     "allow-inner-size allow-outer-size allow-is-fullscreen allow-is-minimized "
     "allow-is-maximized allow-is-focused allow-is-decorated allow-is-resizable "
     "allow-is-maximizable allow-is-minimizable allow-is-closable allow-is-visible "
     "allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier "
     "allow-internal-toggle-maximize"},
    {"shell", "execute kill open spawn stdin_write", "allow-open"},
};

// "core" precedes "core:app" because a prefix sorts first, and every "core:" key precedes "shell"
// since 'c' < 's'.
TEST(Manifests, ModulesInByteOrder) {
  const std::vector<std::string> expected = {
      "core",           "core:app",  "core:event",   "core:image",  "core:menu", "core:path",
      "core:resources", "core:tray", "core:webview", "core:window", "shell"};
  EXPECT_EQ(keys_of(manifests()), expected);
}

TEST(Manifests, Counts) {
  struct Row {
    const char* module;
    std::size_t commands;
    std::size_t permissions;
    std::size_t default_entries;
  };
  // Each permissions count is twice the commands count, one allow- and one deny- permission per
  // command; "core" has no commands but nine default entries.
  const Row rows[] = {
      {"core", 0, 0, 9},           {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28},
      {"shell", 5, 10, 1},
  };
  // Sums over "core" and the eight modules up to and including "core:webview". For commands,
  // 0+15+4+5+22+8+1+12+18 = 85. For default entries, 9+8+4+5+22+8+1+12+4 = 73.
  std::size_t core_commands = 0, core_permissions = 0, core_entries = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.module);
    auto it = manifests().find(row.module);
    ASSERT_NE(it, manifests().end());
    const PermissionManifest& m = it->second;
    std::size_t commands = 0;
    // Only commands_allow is counted, so deny- permissions add nothing and the sum equals the
    // number of commands.
    for (const auto& [id, permission] : m.permissions) commands += permission.commands_allow.size();
    EXPECT_EQ(commands, row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    // Asserted rather than expected, because the next line dereferences the optional.
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->permissions.size(), row.default_entries);
    // The totals cover "core" and its eight modules besides the window one.
    if (std::string_view(row.module) != "core:window" && std::string_view(row.module) != "shell") {
      core_commands += commands;
      core_permissions += m.permissions.size();
      core_entries += m.default_set->permissions.size();
    }
  }
  EXPECT_EQ(core_commands, 85u);
  EXPECT_EQ(core_permissions, 170u);
  EXPECT_EQ(core_entries, 73u);
}

// Every module's permissions follow from its commands by one rule.
TEST(Manifests, EveryPermissionFollowsTheRule) {
  for (const auto& [module, m] : manifests()) {
    SCOPED_TRACE(module);
    // Tracks whether a deny- key has already appeared, so that any allow- key after it fails the
    // test. The allow- keys all come first because "allow-" sorts before "deny-".
    bool seen_deny = false;
    std::vector<std::string> allowed_commands, denied_commands;
    for (const auto& [key, p] : m.permissions) {
      SCOPED_TRACE(key);
      EXPECT_EQ(p.identifier, key);
      EXPECT_EQ(key.find('_'), std::string::npos);
      // Every optional field of a generated permission must stay unset; only identifier and the
      // command lists are filled.
      EXPECT_FALSE(p.version || p.description || p.scope_allow || p.scope_deny || p.platforms);
      const bool allow = key.starts_with("allow-");
      ASSERT_TRUE(allow || key.starts_with("deny-"));
      EXPECT_FALSE(allow && seen_deny) << "an allow- permission after a deny- one";
      seen_deny = seen_deny || !allow;
      // one is the command list matching the key's prefix, and none is the opposite list, which
      // must be empty.
      const auto& one = allow ? p.commands_allow : p.commands_deny;
      const auto& none = allow ? p.commands_deny : p.commands_allow;
      ASSERT_EQ(one.size(), 1u);
      EXPECT_TRUE(none.empty());
      // The same '_' to '-' replacement as the hyphenated helper, done inline on a local copy of
      // the command.
      std::string hyphenated = one[0];
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      EXPECT_EQ(key, (allow ? "allow-" : "deny-") + hyphenated);
      (allow ? allowed_commands : denied_commands).push_back(one[0]);
    }
    // Two permissions for each command, nothing else, commands in byte order.
    EXPECT_EQ(allowed_commands, denied_commands);
    // Because both lists were filled in key order, sorted commands here mean the keys also follow
    // command order.
    EXPECT_TRUE(std::is_sorted(allowed_commands.begin(), allowed_commands.end()));

    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    // The members of "core"'s default set are other modules' set names such as
    // "core:path:default", not allow- permissions of its own, so it is exempt.
    if (module != "core") {
      for (const std::string& member : m.default_set->permissions) {
        EXPECT_TRUE(member.starts_with("allow-")) << member;
        EXPECT_TRUE(m.permissions.contains(member)) << member;
      }
    }
    // No module defines named permission sets beyond its default set, nor a global scope.
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope.has_value());
  }
}

// Each module holds exactly the permissions its own commands give, named and
// filled by the rule, and no others.
TEST(Manifests, EachModuleHoldsThePermissionsOfItsCommands) {
  // Collects MODULES in table order so that the check at the end proves the table lists every
  // built module, in the same order, and no more.
  std::vector<std::string> modules;
  for (const ModuleCase& c : MODULES) {
    SCOPED_TRACE(c.module);
    modules.emplace_back(c.module);
    const std::vector<std::string> commands = words(c.commands);
    // Guards the hand-written table itself, since the expected keys below depend on its order.
    ASSERT_TRUE(std::is_sorted(commands.begin(), commands.end())) << "the table above";
    auto it = manifests().find(c.module);
    ASSERT_NE(it, manifests().end());
    const PermissionManifest& m = it->second;

    // All allow- keys first, then all deny- keys, each in command order; "core:resources" gives
    // ["allow-close", "deny-close"].
    std::vector<std::string> expected_keys;
    for (const char* prefix : {"allow-", "deny-"}) {
      for (const std::string& command : commands) {
        expected_keys.push_back(prefix + hyphenated(command));
      }
    }
    EXPECT_EQ(keys_of(m.permissions), expected_keys);
    for (const std::string& command : commands) {
      SCOPED_TRACE(command);
      const std::vector<std::string> just = {command};
      auto allow = m.permissions.find("allow-" + hyphenated(command));
      ASSERT_NE(allow, m.permissions.end());
      EXPECT_EQ(allow->second.commands_allow, just);
      EXPECT_TRUE(allow->second.commands_deny.empty());
      auto deny = m.permissions.find("deny-" + hyphenated(command));
      ASSERT_NE(deny, m.permissions.end());
      EXPECT_EQ(deny->second.commands_deny, just);
      EXPECT_TRUE(deny->second.commands_allow.empty());
    }
  }
  EXPECT_EQ(keys_of(manifests()), modules);
}

TEST(Manifests, DefaultSetsKeepTheirStoredOrder) {
  for (const ModuleCase& c : MODULES) {
    SCOPED_TRACE(c.module);
    auto it = manifests().find(c.module);
    ASSERT_NE(it, manifests().end());
    ASSERT_TRUE(it->second.default_set.has_value());
    // Compares the whole list, so a reordering fails as surely as a missing or extra member.
    EXPECT_EQ(it->second.default_set->permissions, words(c.default_set));
  }
  const auto& window = manifests().at("core:window").default_set->permissions;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  // The window set is not sorted, which shows that default sets keep their stored order rather
  // than being sorted.
  EXPECT_FALSE(std::is_sorted(window.begin(), window.end()));
}

// "core" gathers the default sets of the other core modules, each once, and
// leaves the shell plugin's out.
TEST(Manifests, CoreNamesTheDefaultSetOfEveryOtherCoreModule) {
  // Built from the map's iteration order, which is byte order; members are sorted below, so
  // "core"'s own stored order does not matter here.
  std::vector<std::string> expected;
  for (const auto& [module, m] : manifests()) {
    if (module.starts_with("core:")) expected.push_back(module + ":default");
  }
  std::vector<std::string> members = manifests().at("core").default_set->permissions;
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, expected);
  for (const std::string& member : members) {
    // Dropping the text after the last ':' leaves the module name, e.g. "core:path:default"
    // becomes "core:path".
    const std::string module = member.substr(0, member.rfind(':'));
    EXPECT_TRUE(manifests().contains(module)) << member;
  }
}

TEST(Manifests, SingleCommandPermissions) {
  struct Case {
    const char* module;
    const char* permission;
    std::vector<std::string> allows;
    std::vector<std::string> denies;
  };
  const Case cases[] = {
      {"core:menu", "allow-set-as-windows-menu-for-nsapp", {"set_as_windows_menu_for_nsapp"}, {}},
      {"core:menu", "deny-set-as-windows-menu-for-nsapp", {}, {"set_as_windows_menu_for_nsapp"}},
      {"core:window", "allow-set-title-bar-style", {"set_title_bar_style"}, {}},
      {"shell", "deny-stdin-write", {}, {"stdin_write"}},
      {"core:app", "allow-deskview-version", {"deskview_version"}, {}},
      // The same command name in several modules: each keeps its own.
      {"core:image", "allow-new", {"new"}, {}},
      {"core:tray", "allow-new", {"new"}, {}},
      {"core:resources", "allow-close", {"close"}, {}},
      {"core:window", "allow-close", {"close"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.permission);
    // at() throws std::out_of_range for a missing module or permission, which fails the test as an
    // uncaught exception.
    const Permission& p = manifests().at(c.module).permissions.at(c.permission);
    EXPECT_EQ(p.commands_allow, c.allows);
    EXPECT_EQ(p.commands_deny, c.denies);
  }
  // Names keep no underscore, and "core" holds no permission at all.
  EXPECT_FALSE(manifests().at("shell").permissions.contains("deny-stdin_write"));
  EXPECT_TRUE(manifests().at("core").permissions.empty());
  // Other modules' "allow-new" permissions do not leak into "core".
  EXPECT_FALSE(manifests().at("core").permissions.contains("allow-new"));
}

TEST(Manifests, CommandsLeftOutOfTheDefaultSets) {
  struct Case {
    const char* module;
    std::vector<std::string> left_out;
  };
  // Expected commands are listed in the key order of their allow- permissions; an empty list means
  // every command is in the default set.
  const Case cases[] = {
      {"core:app",
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:event", {}},
      {"core:image", {}},
      {"core:menu", {}},
      {"core:path", {}},
      {"core:resources", {}},
      {"core:tray", {}},
      {"shell", {"execute", "kill", "spawn", "stdin_write"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const PermissionManifest& m = manifests().at(c.module);
    std::vector<std::string> left_out;
    for (const auto& [key, p] : m.permissions) {
      // Deny- permissions are never default-set members, so only allow- keys are examined.
      if (!key.starts_with("allow-")) continue;
      const auto& members = m.default_set->permissions;
      if (std::find(members.begin(), members.end(), key) == members.end()) {
        // Each allow- permission holds exactly one command, as the rule test checks, so its first
        // entry names the command left out.
        left_out.push_back(p.commands_allow[0]);
      }
    }
    EXPECT_EQ(left_out, c.left_out);
  }
  // Pages may look at the window but not change it: no setter is in its default set.
  const auto& window = manifests().at("core:window").default_set->permissions;
  // Only the setters are checked for "core:window"; the other commands left out of its default set
  // are not listed.
  for (const auto& [key, p] : manifests().at("core:window").permissions) {
    if (!key.starts_with("allow-set-")) continue;
    EXPECT_EQ(std::find(window.begin(), window.end(), key), window.end()) << key;
  }
}

// manifest_map_insert returns an empty optional on the first insert under a key. A second insert
// replaces the stored value and returns the old one, leaving one entry; global_scope serves only
// as a marker telling the two apart.
TEST(Manifests, InsertReplacesAndHandsBackTheOldValue) {
  ManifestMap map;
  PermissionManifest first;
  first.global_scope = 1;
  EXPECT_FALSE(context::manifest_map_insert(map, "m", std::move(first)).has_value());
  PermissionManifest second;
  second.global_scope = 2;
  auto replaced = context::manifest_map_insert(map, "m", std::move(second));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->global_scope, 1);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("m").global_scope, 2);

  // permission_map_insert behaves the same on a TextMap<Permission>: the stored identifier changes
  // to "allow-y" while the key stays "allow-x".
  context::TextMap<Permission> permissions;
  Permission a;
  a.identifier = "allow-x";
  Permission b;
  b.identifier = "allow-y";
  EXPECT_FALSE(context::permission_map_insert(permissions, "allow-x", std::move(a)).has_value());
  auto old = context::permission_map_insert(permissions, "allow-x", std::move(b));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->identifier, "allow-x");
  EXPECT_EQ(permissions.at("allow-x").identifier, "allow-y");
}

}  // namespace
