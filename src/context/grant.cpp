// The grant of commands to the window "main", derived from the manifests'
// own sets, and the authority that answers the shell's lookups.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "context/permissions.hpp"
#include "context/required.hpp"
#include "runtime/fatal.hpp"
#include "support/maps.hpp"

namespace context {
namespace {

// Command keys collected by the resolver. Sets drop a key that several references reach, and they
// keep keys in ascending order, which is the order insert_keys later walks.
struct ResolvedCommands {
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
};

// Walks permission references down to their commands and writes the keys into `out_`. It keeps
// references to the map and to the result, so both must outlive it.
class ReferenceResolver {
 public:
  ReferenceResolver(const ManifestMap& manifests, ResolvedCommands& out)
      : manifests_(manifests), out_(out) {}

  // "<module>:<id>": the module name may itself hold colons, so the id is
  // what follows the last one.
  void reference(std::string_view ref, int depth = 0) {
    // "core:default" splits into module "core" and id "default". A reference with no colon at all
    // is reported through runtime::fatal.
    std::size_t colon = ref.rfind(':');
    if (colon == std::string_view::npos) {
      runtime::fatal(fmt::format("permission reference without a module: {}", ref));
    }
    member(ref.substr(0, colon), ref.substr(colon + 1), depth);
  }

 private:
  // Lookup order: the default set, then the named sets, then single permissions. A set therefore
  // wins over a permission that has the same id.
  void member(std::string_view module, std::string_view id, int depth) {
    // Sets name sets; constant data, but a loop would never end.
    if (depth > 8)
      runtime::fatal(fmt::format("permission sets nest too deep at {}:{}", module, id));
    auto manifest = manifests_.find(module);
    if (manifest == manifests_.end()) {
      runtime::fatal(fmt::format("permission reference to an unknown module: {}:{}", module, id));
    }
    const PermissionManifest& m = manifest->second;
    const PermissionSet* set = nullptr;
    if (m.default_set && m.default_set->identifier == id) {
      set = &*m.default_set;
    } else if (auto named = m.permission_sets.find(id); named != m.permission_sets.end()) {
      set = &named->second;
    }
    if (set) {
      for (const std::string& entry : set->permissions) {
        // Within a set, a bare name is a permission of the same module.
        if (entry.find(':') == std::string::npos) {
          // In the default set of "core:app", the entry "allow-version" becomes member("core:app",
          // "allow-version").
          member(module, entry, depth + 1);
        } else {
          // "core:path:default" inside the "core" set goes back through reference(), which splits
          // it into "core:path" and "default".
          reference(entry, depth + 1);
        }
      }
      // A set's members are all that the set yields; it never falls through to the permission
      // lookup below.
      return;
    }
    auto permission = m.permissions.find(id);
    if (permission == m.permissions.end()) {
      runtime::fatal(
          fmt::format("permission reference to an unknown permission: {}:{}", module, id));
    }
    // Trace: "core:default" leads to "core:path:default", then to the bare "allow-resolve", whose
    // allowed command "resolve" is stored as "plugin:path|resolve".
    for (const std::string& command : permission->second.commands_allow) {
      out_.allowed.insert(command_key(module, command));
    }
    for (const std::string& command : permission->second.commands_deny) {
      out_.denied.insert(command_key(module, command));
    }
  }

  const ManifestMap& manifests_;
  ResolvedCommands& out_;
};

// One entry that admits calls only from local pages of windows labelled "main". It has no web-view
// patterns and no scope_ref, and a pattern that fails to compile is fatal.
GrantEntry main_window_entry() {
  GrantEntry entry;
  entry.window_patterns.push_back(
      required(support::compile_glob_pattern(MAIN_WINDOW_PATTERN), support::describe_glob_error));
  entry.call_context = LocalContext{};
  return entry;
}

// Each key in a set appears once, so grant_map_insert never replaces a list here.
void insert_keys(GrantMap& map, const std::set<std::string, std::less<>>& keys) {
  // Ascending order; each key its own entry and its own compiled pattern.
  for (const std::string& key : keys) {
    std::vector<GrantEntry> entries;
    entries.push_back(main_window_entry());
    grant_map_insert(map, key, std::move(entries));
  }
}

// The call context must fit first. After that, a match on either the web-view label or the window
// label is enough.
bool entry_fits(const GrantEntry& entry, std::string_view window_label,
                std::string_view web_view_label, const deskview::Origin& origin) {
  const bool context_fits = std::visit(
      [&](const auto& context) {
        using Context = std::decay_t<decltype(context)>;
        if constexpr (std::is_same_v<Context, LocalContext>) {
          return origin.is_local();
        } else {
          const support::Url* page = origin.remote_url();
          // A remote context fits only when the origin has a URL and that URL's text matches the
          // entry's pattern.
          return page != nullptr && context.url_pattern.matches(page->str());
        }
      },
      entry.call_context);
  if (!context_fits) return false;
  auto matches = [](std::string_view label) {
    return [label](const support::GlobPattern& pattern) { return pattern.matches(label); };
  };
  // For main_window_entry the web-view list is empty, so only a window label of "main" can match.
  return std::any_of(entry.web_view_patterns.begin(), entry.web_view_patterns.end(),
                     matches(web_view_label)) ||
         std::any_of(entry.window_patterns.begin(), entry.window_patterns.end(),
                     matches(window_label));
}

}  // namespace

// "core:window" with "close" gives "plugin:window|close", and "shell" with "open" gives
// "plugin:shell|open". Only one leading "core:" is removed. "core" alone does not start with
// "core:", so it stays as it is.
std::string command_key(std::string_view module, std::string_view command) {
  constexpr std::string_view CORE_PREFIX = "core:";
  if (module.starts_with(CORE_PREFIX)) module.remove_prefix(CORE_PREFIX.size());
  return fmt::format("plugin:{}|{}", module, command);
}

std::optional<std::vector<GrantEntry>> grant_map_insert(GrantMap& map, std::string key,
                                                        std::vector<GrantEntry> entries) {
  return support::insert_or_replace(map, std::move(key), std::move(entries));
}

CommandGrant build_command_grant(const ManifestMap& manifests) {
  ResolvedCommands commands;
  ReferenceResolver resolver(manifests, commands);
  // "shell:allow-open" names a permission directly, so only the open command is reached in
  // "shell".
  for (std::string_view ref : MAIN_WINDOW_GRANTS) resolver.reference(ref);

  CommandGrant grant;
  insert_keys(grant.allowed, commands.allowed);
  // The grants reach only allow- permissions (default sets hold nothing else), so `denied` comes
  // out empty. The scope maps also stay empty.
  insert_keys(grant.denied, commands.denied);
  grant.check_app_commands = false;
  return grant;
}

PermissionAuthority build_permission_authority(ManifestMap manifests, CommandGrant grant) {
  PermissionAuthority authority;
  // std::map keeps its keys sorted, so one store per numbered scope, in
  // key order, is all there is to build.
  for (const auto& entry : grant.numbered_scopes) {
    // The stores are keyed from numbered_scopes before that map is moved away further down.
    authority.scope_stores.try_emplace(entry.first);
  }
  authority.manifests = std::move(manifests);
  authority.allowed = std::move(grant.allowed);
  authority.denied = std::move(grant.denied);
  authority.numbered_scopes = std::move(grant.numbered_scopes);
  authority.named_scopes = std::move(grant.named_scopes);
  authority.check_app_commands_ = grant.check_app_commands;
  return authority;
}

std::optional<std::vector<const GrantEntry*>> resolve_command_access(
    const PermissionAuthority& authority, std::string_view command, std::string_view window_label,
    std::string_view web_view_label, const deskview::Origin& origin) {
  // std::less<> lets the lookup take a string_view without building a std::string.
  if (auto denied = authority.denied.find(command); denied != authority.denied.end()) {
    for (const GrantEntry& entry : denied->second) {
      // One fitting deny entry refuses the call, whatever `allowed` holds. A deny entry that does
      // not fit the caller blocks nothing.
      if (entry_fits(entry, window_label, web_view_label, origin)) return std::nullopt;
    }
  }
  auto allowed = authority.allowed.find(command);
  if (allowed == authority.allowed.end()) return std::nullopt;
  std::vector<const GrantEntry*> fitting;
  for (const GrantEntry& entry : allowed->second) {
    if (entry_fits(entry, window_label, web_view_label, origin)) fitting.push_back(&entry);
  }
  // A command that has entries but none that fit is refused just like an unknown command.
  if (fitting.empty()) return std::nullopt;
  return fitting;
}

// Reduces resolve_command_access to yes or no. The fitting entries are dropped.
bool PermissionAuthority::resolve(std::string_view command, std::string_view window_label,
                                  std::string_view web_view_label,
                                  const deskview::Origin& origin) const {
  return resolve_command_access(*this, command, window_label, web_view_label, origin).has_value();
}

}  // namespace context
