/*
 * Decides and runs command calls from a page. handle_invoke classifies the calling page's address
 * as local or remote, asks the context's authority whether the command may run, then splits it
 * into module and command name and dispatches to a built-in module. Only the app and window
 * modules answer commands. Other core modules and installed plugins are recognised by name but
 * have no handlers here. Every outcome becomes an InvokeReply carrying ok and JSON text.
 */
#include "commands.hpp"

#include "backend.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>

namespace deskview {

using nlohmann::json;

// Returns nullopt only when the address does not parse. The asset origin, the front-end address
// (same scheme, host and port, with default ports filled in) and custom protocol hosts count as
// local. Any other parsed address is remote and carries its URL.
std::optional<Origin> classify_origin(std::string_view page_url,
                                      const std::optional<support::Url>& frontend_url,
                                      const std::vector<std::string>& protocols) {
  auto parsed = support::parse_url(page_url);
  if (!parsed) return std::nullopt;
  const support::Url& url = *parsed;
  // Only the scheme registered with the engine is the shell's, whatever the
  // page's own scheme: http(s) addresses always reach the network.
  if (url.scheme() == ASSET_ORIGIN_SCHEME && url.host() == ASSET_ORIGIN_HOST) {
    return Origin::local();
  }

  if (frontend_url) {
    if (url.scheme() == frontend_url->scheme() && url.host() == frontend_url->host() &&
        url.port_or_default() == frontend_url->port_or_default()) {
      return Origin::local();
    }
  }
  // Without a front-end address the base address is the asset origin, which
  // the first test has already matched.

  if (url.scheme() == ASSET_ORIGIN_SCHEME) {
    // A custom protocol's pages sit on host <name>.localhost under the asset scheme, so protocol
    // "files" matches host files.localhost.
    for (const std::string& protocol : protocols) {
      if (url.host() == protocol + ".localhost") return Origin::local();
    }
  }
  return Origin::remote(std::move(parsed).value());
}

// Anything without the plugin: prefix is an application command with an empty module.
// "plugin:window|title" gives module window and command title. Text after a second bar is dropped,
// and with no bar the command stays empty.
CommandForm split_command(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return CommandForm{};
  command.remove_prefix(prefix.size());
  CommandForm form;
  form.is_module = true;
  const std::size_t bar = command.find('|');
  form.module = std::string(command.substr(0, bar));
  if (bar != std::string_view::npos) {
    std::string_view rest = command.substr(bar + 1);
    form.command = std::string(rest.substr(0, rest.find('|')));
  }
  return form;
}

namespace {

struct Call {
  const CommandScope& scope;
  const InvokeRequest& request;
  const json& args;
};

// A module's answer: a result, an error text, or nullopt when it does not
// take the command.
struct Answer {
  bool ok = true;
  json value;
};
using Handler = std::function<std::optional<Answer>(const Call&, const std::string&)>;

Answer fail(std::string text) { return Answer{false, json(std::move(text))}; }

std::optional<Answer> app_module(const Call& call, const std::string& command) {
  const AppContext& context = call.scope.context;
  if (command == "name") return Answer{true, context.package_info.name};
  if (command == "version") return Answer{true, context.package_info.version.str()};
  if (command == "identifier") return Answer{true, context.settings.identifier};
  if (command == "deskview_version") return Answer{true, std::string(DESKVIEW_VERSION)};
  return std::nullopt;
}

// get_all_windows ignores its arguments. Other commands look up a reader first, so an unknown
// command returns nullopt before any window is queried, and a known one on a missing window fails.
std::optional<Answer> window_module(const Call& call, const std::string& command) {
  if (command == "get_all_windows") return Answer{true, backend::native_window_labels()};
  // A command acts on the window its arguments name, else on the caller's.
  std::string label = call.request.window_label;
  if (call.args.is_object() && call.args.contains("label") && call.args["label"].is_string()) {
    label = call.args["label"].get<std::string>();
  }
  static const std::map<std::string, std::function<json(const backend::WindowState&)>> readers = {
      {"title", [](const auto& w) { return json(w.title); }},
      {"inner_size", [](const auto& w) { return json{{"width", w.inner_width}, {"height", w.inner_height}}; }},
      {"outer_size", [](const auto& w) { return json{{"width", w.outer_width}, {"height", w.outer_height}}; }},
      {"inner_position", [](const auto& w) { return json{{"x", w.inner_x}, {"y", w.inner_y}}; }},
      {"outer_position", [](const auto& w) { return json{{"x", w.outer_x}, {"y", w.outer_y}}; }},
      {"scale_factor", [](const auto& w) { return json(w.scale_factor); }},
      {"theme", [](const auto& w) { return json(w.dark_theme ? "dark" : "light"); }},
      {"is_fullscreen", [](const auto& w) { return json(w.fullscreen); }},
      {"is_minimized", [](const auto& w) { return json(w.minimized); }},
      {"is_maximized", [](const auto& w) { return json(w.maximized); }},
      {"is_focused", [](const auto& w) { return json(w.focused); }},
      {"is_decorated", [](const auto& w) { return json(w.decorated); }},
      {"is_resizable", [](const auto& w) { return json(w.resizable); }},
      {"is_maximizable", [](const auto& w) { return json(w.maximizable); }},
      {"is_minimizable", [](const auto& w) { return json(w.minimizable); }},
      {"is_closable", [](const auto& w) { return json(w.closable); }},
      {"is_visible", [](const auto& w) { return json(w.visible); }},
      {"is_enabled", [](const auto& w) { return json(w.enabled); }},
      {"is_always_on_top", [](const auto& w) { return json(w.always_on_top); }},
  };
  auto reader = readers.find(command);
  if (reader == readers.end()) return std::nullopt;
  auto state = backend::window_state(label);
  if (!state) return fail("window not found");
  return Answer{true, reader->second(*state)};
}

std::optional<Answer> no_commands(const Call&, const std::string&) { return std::nullopt; }

const std::map<std::string, Handler>& core_modules() {
  static const std::map<std::string, Handler> modules = [] {
    std::map<std::string, Handler> m;
    // Every core module name first gets a handler that takes no command, so its calls end in
    // "Command not found" rather than "plugin not found". app and window then replace theirs.
    for (std::string_view name : CORE_MODULES) m.emplace(name, no_commands);
    m["app"] = app_module;
    m["window"] = window_module;
    return m;
  }();
  return modules;
}

InvokeReply reply(const Answer& answer) {
  return InvokeReply{answer.ok, answer.value.dump()};
}

InvokeReply error_reply(std::string text) { return reply(fail(std::move(text))); }

}  // namespace

InvokeReply handle_invoke(const CommandScope& scope, const InvokeRequest& call) {
  const CommandForm form = split_command(call.command);
  const std::optional<support::Url> no_frontend;
  const auto& frontend = scope.context.settings.build.frontend_url;
  // No custom protocols are passed, so only the asset origin and the front-end address count as
  // local here.
  const std::optional<Origin> origin =
      classify_origin(call.page_url, frontend ? frontend : no_frontend, {});

  // A call passes when the authority allows it, or when it is an application command from a local
  // page and no authority checks application commands. Without a parsed origin, nothing passes.
  bool allowed = false;
  if (origin && scope.context.authority) {
    allowed = scope.context.authority->resolve(call.command, call.window_label,
                                               call.web_view_label, *origin);
  }
  const bool app_command_passes = !form.is_module && origin && origin->is_local() &&
                                  !(scope.context.authority &&
                                    scope.context.authority->check_app_commands());
  if (!allowed && !app_command_passes) {
    return error_reply(fmt::format("Command {} not allowed by ACL", call.command));
  }

  // The application registers no command handler of its own.
  if (!form.is_module) return error_reply(fmt::format("Command {} not found", call.command));

  // Arguments that are not valid JSON are treated as null.
  json args = json::parse(call.args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) args = nullptr;
  const Call context{scope, call, args};

  const auto& modules = core_modules();
  if (auto module = modules.find(form.module); module != modules.end()) {
    if (auto answer = module->second(context, form.command)) return reply(*answer);
    return error_reply(fmt::format("Command {} not found", form.command));
  }
  if (std::ranges::find(scope.plugin_names, form.module) != scope.plugin_names.end()) {
    return error_reply(fmt::format("Command {} not found", form.command));
  }
  return error_reply(fmt::format("plugin {} not found", form.module));
}

}  // namespace deskview
