#pragma once
// The page bridge: the scripts every document of a shell window gets, and
// the messages between them and the core. It is the same on every platform;
// a backend only injects the scripts and carries the messages.
//
// The page's half gives the page `window.deskview.invoke(command, args)`;
// the isolated half, in a script world of its own, is the only one that can
// reach the native handler. It sends one JSON text per call,
//   {"url": <its frame's address>, "command": <text>, "args": <JSON value>}
// and reads back one JSON text,
//   {"ok": <bool>, "value": <the result, or the error text>}.

#include "commands.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace deskview::bridge {

// The script world of the isolated half, and the name of the message
// handler registered for that world alone.
inline constexpr const char* WORLD = "deskview";
inline constexpr const char* HANDLER = "deskview";

// The two halves, as NUL-terminated script text to run at document start in
// every frame: the isolated half in WORLD, the page's half in the page's own
// world.
const char* page_script() noexcept;
const char* isolated_script() noexcept;

// The command call a message of the isolated half carries; nullopt when the
// text is not a JSON object. Fields of the wrong type read as empty, absent
// arguments as null.
std::optional<InvokeRequest> decode_call(std::string_view message, const std::string& window_label,
                                         const std::string& web_view_label);

// The text the isolated half reads back for `reply`.
std::string reply_text(const InvokeReply& reply);

// Decodes, decides and answers one message of the isolated half.
std::string answer(const CommandScope& scope, std::string_view message,
                   const std::string& window_label, const std::string& web_view_label);

}  // namespace deskview::bridge
