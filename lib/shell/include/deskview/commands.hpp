#pragma once
// The parts of the command-call decision that are pure functions of their
// input, public so that they can be checked on their own.
//
// A page calls `window.deskview.invoke(command, args)`. The shell classifies
// the page's address as its own (local) or remote, asks the application's
// CommandAuthority whether the call is granted, and hands it to a module:
// "plugin:<module>|<command>" names a module command, anything else an
// application command.

#include "deskview/settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deskview {

// The version of the shell itself, reported to pages by "plugin:app|deskview_version".
inline constexpr std::string_view DESKVIEW_VERSION = "0.1.0";

// The shell's built-in command modules, by the name pages call them with.
inline constexpr std::string_view CORE_MODULES[] = {"app",       "event", "image",
                                                    "menu",      "path",  "resources",
                                                    "tray",      "webview", "window"};

// Classifies the address of a calling page. `frontend_url` is the
// configured front-end address (the base address when set); `protocols`
// the URI-scheme protocols registered with the shell. An address that does
// not parse is remote with no grant to match: nullopt.
std::optional<Origin> classify_origin(std::string_view page_url,
                                      const std::optional<support::Url>& frontend_url,
                                      const std::vector<std::string>& protocols);

struct CommandForm {
  bool is_module = false;  // "plugin:..." form
  std::string module;      // first piece after "plugin:"
  std::string command;     // second piece, empty when there is none
};

CommandForm split_command(std::string_view command);

}  // namespace deskview
