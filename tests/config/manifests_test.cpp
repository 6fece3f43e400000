/*
 * Checks the permission manifests that config::build_manifests produces. The tests cover which
 * modules exist and in what order, and how many commands, permissions and default entries each
 * holds. They also cover the naming rule that derives every allow- and deny- permission from one
 * command, the stored order of default sets, and which allow permissions the default sets leave
 * out. The last test checks that manifest_map_insert and permission_map_insert replace an existing
 * entry and hand back the old one. Every lookup goes through one lazily built static map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/permissions.hpp"

namespace {

using config::ManifestMap;
using config::Permission;
using config::PermissionManifest;

// Built on first use and shared by every test, so build_manifests runs once per test process.
const ManifestMap& manifests() {
  static const ManifestMap map = config::build_manifests();
  return map;
}

// Keys come out in the map's iteration order, which the first test compares against a fixed list.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Byte order puts "core" before "core:app" because it is a prefix, and every "core…" key before
// "shell".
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
  // Every module except "core" has twice as many permissions as commands, one allow and one deny
  // per command; "core" has none but nine default entries.
  const Row rows[] = {
      {"core", 0, 0, 9},           {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28},
      {"shell", 5, 10, 1},
  };
  std::size_t core_commands = 0, core_permissions = 0, core_entries = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.module);
    auto it = manifests().find(row.module);
    ASSERT_NE(it, manifests().end());
    const PermissionManifest& m = it->second;
    std::size_t commands = 0;
    // Only commands_allow is summed, so each command is counted once, through its allow
    // permission.
    for (const auto& [id, permission] : m.permissions) commands += permission.commands_allow.size();
    EXPECT_EQ(commands, row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->permissions.size(), row.default_entries);
    // The totals cover "core" and its eight modules besides the window one.
    if (std::string_view(row.module) != "core:window" && std::string_view(row.module) != "shell") {
      core_commands += commands;
      core_permissions += m.permissions.size();
      core_entries += m.default_set->permissions.size();
    }
  }
  // 85 = 15+4+5+22+8+1+12+18 commands, 170 is twice that, and 73 = 9+8+4+5+22+8+1+12+4 default
  // entries.
  EXPECT_EQ(core_commands, 85u);
  EXPECT_EQ(core_permissions, 170u);
  EXPECT_EQ(core_entries, 73u);
}

// Every module's permissions follow from its commands by one rule.
TEST(Manifests, EveryPermissionFollowsTheRule) {
  for (const auto& [module, m] : manifests()) {
    SCOPED_TRACE(module);
    bool seen_deny = false;
    std::vector<std::string> allowed_commands, denied_commands;
    for (const auto& [key, p] : m.permissions) {
      SCOPED_TRACE(key);
      EXPECT_EQ(p.identifier, key);
      // Keys use hyphens only; the underscores of command names are replaced.
      EXPECT_EQ(key.find('_'), std::string::npos);
      // No optional field of any permission may be set.
      EXPECT_FALSE(p.version || p.description || p.scope_allow || p.scope_deny || p.platforms);
      const bool allow = key.starts_with("allow-");
      ASSERT_TRUE(allow || key.starts_with("deny-"));
      // In iteration order all allow- keys must come before any deny- key.
      EXPECT_FALSE(allow && seen_deny) << "an allow- permission after a deny- one";
      seen_deny = seen_deny || !allow;
      const auto& one = allow ? p.commands_allow : p.commands_deny;
      const auto& none = allow ? p.commands_deny : p.commands_allow;
      ASSERT_EQ(one.size(), 1u);
      EXPECT_TRUE(none.empty());
      // For the command "set_title_bar_style" the expected key is "allow-set-title-bar-style".
      std::string hyphenated = one[0];
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      EXPECT_EQ(key, (allow ? "allow-" : "deny-") + hyphenated);
      (allow ? allowed_commands : denied_commands).push_back(one[0]);
    }
    // Two permissions for each command, nothing else, commands in byte order.
    EXPECT_EQ(allowed_commands, denied_commands);
    // Together with the equality above, the deny commands are the same sorted list.
    EXPECT_TRUE(std::is_sorted(allowed_commands.begin(), allowed_commands.end()));

    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    // The members of core's default set name other modules' default sets, such as
    // "core:path:default", not permissions of its own, so it is skipped here.
    if (module != "core") {
      for (const std::string& member : m.default_set->permissions) {
        EXPECT_TRUE(member.starts_with("allow-")) << member;
        EXPECT_TRUE(m.permissions.contains(member)) << member;
      }
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope.has_value());
  }
}

TEST(Manifests, DefaultSetsKeepTheirStoredOrder) {
  struct Case {
    const char* module;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-deskview-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"shell", {"allow-open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(manifests().at(c.module).default_set->permissions, c.members);
  }
  const auto& window = manifests().at("core:window").default_set->permissions;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  // core:window's default set is unsorted, which shows that stored order is kept rather than
  // re-sorted.
  EXPECT_FALSE(std::is_sorted(window.begin(), window.end()));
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
    const Permission& p = manifests().at(c.module).permissions.at(c.permission);
    EXPECT_EQ(p.commands_allow, c.allows);
    EXPECT_EQ(p.commands_deny, c.denies);
  }
  // Names keep no underscore, and "core" holds no permission at all.
  EXPECT_FALSE(manifests().at("shell").permissions.contains("deny-stdin_write"));
  // "core" only groups other modules' default sets, so it has no permissions.
  EXPECT_TRUE(manifests().at("core").permissions.empty());
  EXPECT_FALSE(manifests().at("core").permissions.contains("allow-new"));
}

TEST(Manifests, CommandsLeftOutOfTheDefaultSets) {
  struct Case {
    const char* module;
    std::vector<std::string> left_out;
  };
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
    // An allow- permission missing from the default set is reported by its command, in the map's
    // iteration order; core and core:window are not listed.
    for (const auto& [key, p] : m.permissions) {
      if (!key.starts_with("allow-")) continue;
      const auto& members = m.default_set->permissions;
      if (std::find(members.begin(), members.end(), key) == members.end()) {
        // commands_allow has exactly one entry, as the rule test checks.
        left_out.push_back(p.commands_allow[0]);
      }
    }
    EXPECT_EQ(left_out, c.left_out);
  }
}

TEST(Manifests, InsertReplacesAndHandsBackTheOldValue) {
  ManifestMap map;
  PermissionManifest first;
  first.global_scope = 1;
  // An insert under a new key hands back nothing.
  EXPECT_FALSE(config::manifest_map_insert(map, "m", std::move(first)).has_value());
  PermissionManifest second;
  second.global_scope = 2;
  // A second insert under "m" replaces the first manifest, returns it with global_scope 1, and
  // leaves a single entry.
  auto replaced = config::manifest_map_insert(map, "m", std::move(second));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->global_scope, 1);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("m").global_scope, 2);

  config::TextMap<Permission> permissions;
  Permission a;
  a.identifier = "allow-x";
  Permission b;
  b.identifier = "allow-y";
  EXPECT_FALSE(config::permission_map_insert(permissions, "allow-x", std::move(a)).has_value());
  auto old = config::permission_map_insert(permissions, "allow-x", std::move(b));
  ASSERT_TRUE(old.has_value());
  // The stored value need not match its key: b, whose identifier is "allow-y", now sits under
  // "allow-x".
  EXPECT_EQ(old->identifier, "allow-x");
  EXPECT_EQ(permissions.at("allow-x").identifier, "allow-y");
}

}  // namespace
