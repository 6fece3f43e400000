/*
 * Turns one text message from the isolated half into a command call, and its reply back into text.
 * answer decodes the message with decode_call, hands the call to handle_invoke, and wraps the
 * reply with reply_text. The two script getters only return the embedded script texts.
 */
#include "bridge.hpp"

#include "bridge_scripts.hpp"

#include <nlohmann/json.hpp>

namespace deskview::bridge {

using nlohmann::json;

const char* page_script() noexcept { return PAGE_BRIDGE_SCRIPT; }
const char* isolated_script() noexcept { return ISOLATED_BRIDGE_SCRIPT; }

std::optional<InvokeRequest> decode_call(std::string_view message, const std::string& window_label,
                                         const std::string& web_view_label) {
  const json parsed = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto read_string = [&](const char* name) {
    const auto it = parsed.find(name);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  InvokeRequest call;
  call.window_label = window_label;
  call.web_view_label = web_view_label;
  call.page_url = read_string("url");
  call.command = read_string("command");
  const auto args = parsed.find("args");
  // Any JSON value is kept as re-serialized text. For example, {"args":[1,2]} gives "[1,2]", and a
  // missing key gives the text null.
  call.args_json = args != parsed.end() ? args->dump() : "null";
  return call;
}

std::string reply_text(const InvokeReply& reply) {
  // The reply's value is already JSON text, so it is parsed back to nest as a value rather than as
  // a quoted string.
  return json{{"ok", reply.ok}, {"value", json::parse(reply.json)}}.dump();
}

std::string answer(const CommandScope& scope, std::string_view message,
                   const std::string& window_label, const std::string& web_view_label) {
  const std::optional<InvokeRequest> call = decode_call(message, window_label, web_view_label);
  // Text that is not a JSON object still gets a well-formed reply with ok false.
  if (!call) return reply_text(InvokeReply{false, json("invalid command call").dump()});
  return reply_text(handle_invoke(scope, *call));
}

}  // namespace deskview::bridge
