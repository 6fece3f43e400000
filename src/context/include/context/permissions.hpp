#pragma once
// The permission data the shell judges page command calls by: the
// manifests of the shell's command modules, the grant of commands to the
// window "main", and the authority built from both.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "deskview/settings.hpp"
#include "support/glob.hpp"

namespace context {

// Texts compare byte by byte over their common length, a prefix first:
// the plain lexicographic order of std::string.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// ---------------------------------------------------------------------------
// Manifests

enum class Target : std::uint8_t { Windows, Linux, MacOS, Android, IOS };

struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<Target>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permissions of the same manifest by identifier, or sets of another
  // module as "<module>:<set>" (core:app:default).
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  TextMap<Permission> permissions;
  TextMap<PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope;
};

using ManifestMap = TextMap<PermissionManifest>;

// Both insert or replace, and hand back what they replaced.
std::optional<PermissionManifest> manifest_map_insert(ManifestMap& map, std::string module,
                                                      PermissionManifest manifest);
std::optional<Permission> permission_map_insert(TextMap<Permission>& map, std::string identifier,
                                                Permission permission);

// The name of the shell command that reports the shell's own version.
inline constexpr std::string_view SHELL_VERSION_COMMAND = "deskview_version";

// The eleven manifests: "core", the nine core modules, and "shell".
ManifestMap build_manifests();

// ---------------------------------------------------------------------------
// Grant

struct GrantScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct LocalContext {};
struct RemoteContext {
  support::GlobPattern url_pattern;  // matched against the page's address
};
using CallContext = std::variant<LocalContext, RemoteContext>;

struct GrantEntry {
  std::optional<std::uint64_t> scope_ref;
  std::vector<support::GlobPattern> window_patterns;
  std::vector<support::GlobPattern> web_view_patterns;
  CallContext call_context;
};

using GrantMap = TextMap<std::vector<GrantEntry>>;

struct CommandGrant {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, GrantScope> numbered_scopes;
  TextMap<GrantScope> named_scopes;
  bool check_app_commands = false;
};

// Inserts `entries` under `key`. A key already present keeps its place and
// its list is replaced; the replaced list is returned.
std::optional<std::vector<GrantEntry>> grant_map_insert(GrantMap& map, std::string key,
                                                        std::vector<GrantEntry> entries);

// The label of the only window the grant speaks of.
inline constexpr std::string_view MAIN_WINDOW_PATTERN = "main";

// The permission references granted to the window "main": "<module>:<id>",
// where <id> is a permission or a set of that module.
inline constexpr std::string_view MAIN_WINDOW_GRANTS[] = {"core:default", "shell:allow-open"};

// "plugin:" + the module without its "core:" prefix + "|" + the command.
std::string command_key(std::string_view module, std::string_view command);

// Resolves MAIN_WINDOW_GRANTS against the manifests: one entry for each
// granted command, local pages of the window "main" only.
CommandGrant build_command_grant(const ManifestMap& manifests);

// ---------------------------------------------------------------------------
// Authority

// A lock and a table, for the scope values of commands that take them.
struct ScopeStore {
  ScopeStore() = default;
  // A store moves while nobody uses it; the new one has a lock of its own.
  ScopeStore(ScopeStore&& other) noexcept : table(std::move(other.table)) {}
  ScopeStore& operator=(ScopeStore&& other) noexcept {
    table = std::move(other.table);
    return *this;
  }

  mutable std::mutex lock;
  std::unordered_map<std::string, nlohmann::json> table;
};

class PermissionAuthority final : public deskview::CommandAuthority {
 public:
  ManifestMap manifests;
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, GrantScope> numbered_scopes;
  TextMap<GrantScope> named_scopes;
  // Idle on purpose: kept for commands that take scope values, which no module here has yet.
  std::map<std::uint64_t, ScopeStore> scope_stores;
  ScopeStore named_scope_store;
  bool check_app_commands_ = false;

  bool resolve(std::string_view command, std::string_view window_label,
               std::string_view web_view_label, const deskview::Origin& origin) const override;
  bool check_app_commands() const override { return check_app_commands_; }
};

PermissionAuthority build_permission_authority(ManifestMap manifests, CommandGrant grant);

// The entries under `command` that admit the call, or none: a command
// that an entry of `denied` covers is refused before `allowed` is asked.
std::optional<std::vector<const GrantEntry*>> resolve_command_access(
    const PermissionAuthority& authority, std::string_view command, std::string_view window_label,
    std::string_view web_view_label, const deskview::Origin& origin);

}  // namespace context
