/*
 * Checks a builder's name against the reserved names before moving its name and script into a
 * Plugin, and wraps scripts for the web view.
 */
#include "deskview/plugin.hpp"

#include <algorithm>

namespace deskview {

Result<Plugin> plugin_build(PluginBuilder builder) {
  if (std::ranges::find(RESERVED_PLUGIN_NAMES, builder.name_) != std::end(RESERVED_PLUGIN_NAMES)) {
    return Error::reserved_name(std::move(builder.name_));
  }
  Plugin plugin;
  plugin.name_ = std::move(builder.name_);
  plugin.script_ = std::move(builder.script_);
  return plugin;
}

std::string wrap_init_script(std::string_view source) {
  std::string out;
  // The 32 extra bytes cover the wrapper's added text.
  out.reserve(source.size() + 32);
  out += "(function () { ";
  out += source;
  out += " })();";
  return out;
}

}  // namespace deskview
