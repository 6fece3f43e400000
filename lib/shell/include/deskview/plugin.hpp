#pragma once
// Plugins: named bundles that, for now, carry one initialisation script each.
//
// The script runs at document start in the documents of every web view the
// shell creates, before the page's own scripts. The flag stored with it
// chooses the frames: set, every frame of the page (sub-frames included);
// not set, the top frame only.

#include "deskview/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace deskview {

// Names the shell keeps for its own modules.
inline constexpr std::string_view RESERVED_PLUGIN_NAMES[] = {"core", "deskview"};

struct InitScript {
  std::string source;     // the plugin's script, as given
  bool all_frames = true;  // the flag stored with the script
};

class PluginBuilder;

class Plugin {
 public:
  const std::string& name() const noexcept { return name_; }
  const std::optional<InitScript>& init_script() const noexcept { return script_; }

 private:
  friend Result<Plugin> plugin_build(PluginBuilder builder);
  std::string name_;
  std::optional<InitScript> script_;
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name) : name_(std::move(name)) {}

  // Sets the initialisation script, replacing an earlier one.
  PluginBuilder& js_init_script(std::string source, bool all_frames) {
    script_ = InitScript{std::move(source), all_frames};
    return *this;
  }

 private:
  friend Result<Plugin> plugin_build(PluginBuilder builder);
  std::string name_;
  std::optional<InitScript> script_;
};

inline PluginBuilder plugin_builder_new(std::string name) { return PluginBuilder(std::move(name)); }

// The finished plugin, or Error ReservedName when the name is one of
// RESERVED_PLUGIN_NAMES.
Result<Plugin> plugin_build(PluginBuilder builder);

// The text handed to the web view for an initialisation script: the script
// inside a function that is called at once, so that its own declarations
// stay out of the page's global scope.
std::string wrap_init_script(std::string_view source);

}  // namespace deskview
