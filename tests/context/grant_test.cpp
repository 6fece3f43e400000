/*
 * Tests the command grant built from the manifests and the permission authority made from both.
 * The default grant must allow exactly the listed commands, each for the window "main" and a local
 * context only. The rest checks the authority's contents, one scope store per numbered scope, the
 * command key format, a table of call decisions through both the free function and the shell's
 * interface, deny entries taking precedence over allow entries, and what grant_map_insert returns
 * when a key is inserted again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context/permissions.hpp"

namespace {

using context::CommandGrant;
using context::GrantEntry;
using context::PermissionAuthority;
using deskview::Origin;

// Module prefixes and their commands are listed in sorted order, so joining them gives a sorted
// key list; 8+4+5+22+8+1+1+12+4+28 = 93 keys.
std::vector<std::string> expected_keys() {
  struct Module {
    const char* prefix;
    std::vector<const char*> commands;
  };
  const Module modules[] = {
      {"plugin:app|",
       {"bundle_type", "deskview_version", "identifier", "name", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"}},
      {"plugin:event|", {"emit", "emit_to", "listen", "unlisten"}},
      {"plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"plugin:menu|",
       {"append",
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
        "text"}},
      {"plugin:path|",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"plugin:resources|", {"close"}},
      {"plugin:shell|", {"open"}},
      {"plugin:tray|",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"plugin:webview|",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"plugin:window|",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  std::vector<std::string> keys;
  for (const Module& m : modules) {
    for (const char* command : m.commands) keys.push_back(std::string(m.prefix) + command);
  }
  return keys;
}

const PermissionAuthority& authority() {
  // A function-local static, so the authority is built once on first use and shared by every test
  // that calls this.
  static const PermissionAuthority built = [] {
    context::ManifestMap manifests = context::build_manifests();
    CommandGrant grant = context::build_command_grant(manifests);
    return context::build_permission_authority(std::move(manifests), std::move(grant));
  }();
  return built;
}

TEST(Grant, AllowsTheNinetyThreeCommandsOfTheDefaultSets) {
  const std::vector<std::string> expected = expected_keys();
  ASSERT_EQ(expected.size(), 93u);
  // Sortedness matters because the grant's keys are collected in iteration order and compared with
  // this list as a sequence.
  ASSERT_TRUE(std::is_sorted(expected.begin(), expected.end()));

  context::ManifestMap manifests = context::build_manifests();
  const CommandGrant grant = context::build_command_grant(manifests);
  std::vector<std::string> keys;
  for (const auto& [key, entries] : grant.allowed) {
    SCOPED_TRACE(key);
    keys.push_back(key);
    // Each allowed command carries one entry: no scope, one window pattern "main", no web-view
    // patterns and a local context.
    ASSERT_EQ(entries.size(), 1u);
    const GrantEntry& entry = entries[0];
    EXPECT_FALSE(entry.scope_ref.has_value());
    ASSERT_EQ(entry.window_patterns.size(), 1u);
    EXPECT_EQ(entry.window_patterns[0].as_str(), "main");
    EXPECT_TRUE(entry.web_view_patterns.empty());
    EXPECT_TRUE(std::holds_alternative<context::LocalContext>(entry.call_context));
  }
  EXPECT_EQ(keys, expected);
  // The default sets deny nothing and define no scopes.
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_TRUE(grant.numbered_scopes.empty());
  EXPECT_TRUE(grant.named_scopes.empty());
  EXPECT_FALSE(grant.check_app_commands);
}

TEST(Grant, AuthorityTakesOverManifestsAndGrant) {
  const PermissionAuthority& a = authority();
  EXPECT_EQ(a.manifests.size(), 11u);
  EXPECT_EQ(a.allowed.size(), 93u);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.numbered_scopes.empty());
  EXPECT_TRUE(a.named_scopes.empty());
  EXPECT_TRUE(a.scope_stores.empty());
  EXPECT_TRUE(a.named_scope_store.table.empty());
  // The authority reports the grant's setting for checks on the app's own commands.
  EXPECT_FALSE(a.check_app_commands());
}

TEST(Grant, AuthorityMakesOneStorePerNumberedScope) {
  CommandGrant grant;
  // Inserted as 7 then 2; the stores come back as 2, 7, in ascending key order.
  grant.numbered_scopes[7] = {};
  grant.numbered_scopes[2] = {};
  PermissionAuthority a = context::build_permission_authority({}, std::move(grant));
  std::vector<std::uint64_t> keys;
  for (const auto& [key, store] : a.scope_stores) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{2, 7}));
}

TEST(Grant, CommandKeys) {
  // The "core:" prefix is dropped and the rest goes between "plugin:" and "|"; a bare "core" is
  // kept as it stands.
  EXPECT_EQ(context::command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(context::command_key("shell", "open"), "plugin:shell|open");
  EXPECT_EQ(context::command_key("core", "x"), "plugin:core|x");
}

TEST(Grant, DecidesCommandCalls) {
  const Origin local = Origin::local();
  const Origin server = Origin::remote(*support::parse_url("http://localhost:3123/"));
  // A .localhost name goes to loopback, where any program may answer.
  const Origin loopback_name = Origin::remote(*support::parse_url("http://deskview.localhost/"));
  struct Case {
    const char* command;
    const char* window;
    const char* web_view;
    const Origin* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:window|title", "main", "main", &local, true},
      {"plugin:shell|open", "main", "main", &local, true},
      {"plugin:app|deskview_version", "main", "main", &local, true},
      // The window label must be exactly "main".
      {"plugin:window|title", "Main", "main", &local, false},
      {"plugin:window|title", "main2", "main", &local, false},
      {"plugin:window|title", "main ", "main", &local, false},
      // The web view's own label plays no part: the entries name no web view.
      {"plugin:window|title", "other", "main", &local, false},
      {"plugin:window|title", "main", "other", &local, true},
      // Commands outside the grant, and texts that are no key.
      {"plugin:window|close", "main", "main", &local, false},
      {"plugin:shell|execute", "main", "main", &local, false},
      {"plugin:window|set_title", "main", "main", &local, false},
      {"plugin:window|Title", "main", "main", &local, false},
      {"plugin:window|title ", "main", "main", &local, false},
      {"title", "main", "main", &local, false},
      {"", "main", "main", &local, false},
      // A remote page is refused whatever it calls.
      {"plugin:window|title", "main", "main", &server, false},
      {"plugin:shell|open", "main", "main", &server, false},
      {"plugin:window|title", "main", "main", &loopback_name, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window + "/" + c.web_view +
                 (c.origin->is_local() ? " local" : " remote"));
    // An admitted call returns the matching grant entries; the default grant has one per command.
    auto access =
        context::resolve_command_access(authority(), c.command, c.window, c.web_view, *c.origin);
    EXPECT_EQ(access.has_value(), c.admitted);
    if (access) {
      EXPECT_EQ(access->size(), 1u);
    }
    // The shell asks through its own interface and gets the same answer.
    const deskview::CommandAuthority& shell_view = authority();
    EXPECT_EQ(shell_view.resolve(c.command, c.window, c.web_view, *c.origin), c.admitted);
  }
}

// Builds an entry with one window glob and the given call context, no web-view patterns and no
// scope; the dereference assumes the glob compiles.
GrantEntry entry_for(const char* window, context::CallContext context) {
  GrantEntry entry;
  entry.window_patterns.push_back(*support::compile_glob_pattern(window));
  entry.call_context = std::move(context);
  return entry;
}

TEST(Grant, DeniedComesBeforeAllowedAndRemoteContextsMatchTheAddress) {
  CommandGrant grant;
  std::vector<GrantEntry> allowed;
  allowed.push_back(entry_for("*", context::LocalContext{}));
  // Allows the command from any window, either locally or from a remote address matching the glob.
  allowed.push_back(entry_for(
      "*", context::RemoteContext{*support::compile_glob_pattern("https://app.example/*")}));
  context::grant_map_insert(grant.allowed, "cmd", std::move(allowed));
  std::vector<GrantEntry> denied;
  denied.push_back(entry_for("blocked", context::LocalContext{}));
  context::grant_map_insert(grant.denied, "cmd", std::move(denied));
  // The deny entry matches only local calls from the window "blocked".
  const PermissionAuthority a = context::build_permission_authority({}, std::move(grant));

  const Origin local = Origin::local();
  const Origin listed = Origin::remote(*support::parse_url("https://app.example/page"));
  const Origin other = Origin::remote(*support::parse_url("https://evil.example/page"));
  EXPECT_FALSE(context::resolve_command_access(a, "cmd", "blocked", "w", local).has_value());
  // The deny entry is local only, so a listed remote call from "blocked" falls through to the
  // allow entries.
  EXPECT_TRUE(context::resolve_command_access(a, "cmd", "blocked", "w", listed).has_value());
  auto from_local = context::resolve_command_access(a, "cmd", "any", "w", local);
  ASSERT_TRUE(from_local.has_value());
  // Only the local allow entry matches a local call, so one entry comes back, not both.
  EXPECT_EQ(from_local->size(), 1u);
  EXPECT_TRUE(context::resolve_command_access(a, "cmd", "any", "w", listed).has_value());
  // A remote address no pattern matches gets nothing.
  EXPECT_FALSE(context::resolve_command_access(a, "cmd", "any", "w", other).has_value());
}

TEST(Grant, InsertingAKeyTwiceKeepsOneKeyWithTheLaterList) {
  context::GrantMap map;
  std::vector<GrantEntry> first;
  first.push_back(entry_for("first", context::LocalContext{}));
  std::vector<GrantEntry> second;
  second.push_back(entry_for("second", context::LocalContext{}));
  second.push_back(entry_for("third", context::LocalContext{}));
  // A first insert returns nothing.
  EXPECT_FALSE(context::grant_map_insert(map, "plugin:a|b", std::move(first)).has_value());
  // Inserting the key again replaces its list and returns the list it held before.
  auto replaced = context::grant_map_insert(map, "plugin:a|b", std::move(second));
  ASSERT_TRUE(replaced.has_value());
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_EQ((*replaced)[0].window_patterns[0].as_str(), "first");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("plugin:a|b").size(), 2u);
}

}  // namespace
