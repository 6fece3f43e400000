#include "deskview/app.hpp"

#include "backend.hpp"
#include "bridge.hpp"
#include "commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include <unistd.h>

namespace deskview {
namespace detail {

struct AppState {
  AppContext context;
  std::vector<InitScript> init_scripts;  // wrapped, in plugin order
  std::vector<std::string> plugin_names;
  ManagedState managed;

  mutable std::mutex mutex;
  // Labels of windows and web views that exist or are queued for creation.
  std::set<std::string> windows;
  std::set<std::string> web_views;
};

ManagedState& managed_state(AppState& app) { return app.managed; }

}  // namespace detail

using detail::AppState;

const AppSettings& ApplicationHandle::settings() const { return state_->context.settings; }
const AppContext& ApplicationHandle::context() const { return state_->context; }

std::vector<std::string> ApplicationHandle::window_labels() const {
  std::lock_guard lock(state_->mutex);
  return {state_->windows.begin(), state_->windows.end()};
}

bool is_valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<PendingWindow> prepare_window_part(const ApplicationHandle& app,
                                          const WindowSettings& settings) {
  if (settings.parent) {
    std::lock_guard lock(app.raw()->mutex);
    if (!app.raw()->windows.contains(*settings.parent)) return Error::window_not_found();
  }
  return PendingWindow{app, settings};
}

PendingWebView prepare_web_view_part(const WindowSettings& settings) {
  return PendingWebView{settings};
}

namespace {

void forget_window(AppState& state, const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(state.mutex);
    state.windows.erase(label);
    state.web_views.erase(label);
    last = state.windows.empty();
  }
  // The application lives as long as it has windows.
  if (last) backend::quit(0);
}

backend::NativeWindowRequest make_request(const std::shared_ptr<AppState>& state,
                                          const PendingWindow& window,
                                          const PendingWebView& web_view) {
  backend::NativeWindowRequest request;
  request.settings = window.settings;
  // The web view's part of the entry decides what is loaded.
  request.settings.url = web_view.settings.url;
  if (const support::Url* url = web_view.settings.url.external_url()) {
    request.load_url = std::string(url->str());
  }
  // The asset origin answers from the asset table, but no web view is sent
  // there yet: one that asks for a built-in page stays empty.
  request.init_scripts = state->init_scripts;
  request.icon = state->context.default_window_icon;
  request.on_closed = [state](const std::string& label) { forget_window(*state, label); };
  request.on_message = [state](const backend::PageMessage& message) {
    return bridge::answer(CommandScope{state->context, state->plugin_names}, message.text,
                          message.window_label, message.web_view_label);
  };
  return request;
}

}  // namespace

Result<std::pair<WindowRef, WebViewRef>> create_window_with_web_view(PendingWindow window,
                                                                     PendingWebView web_view) {
  const std::shared_ptr<AppState>& state = window.app.raw();
  const std::string label = window.settings.label;
  if (!is_valid_label(label)) return Error::invalid_label(label);
  {
    std::lock_guard lock(state->mutex);
    if (state->web_views.contains(label)) return Error::webview_label_exists(label);
    if (state->windows.contains(label)) return Error::window_label_exists(label);
    // Reserve the label now, so that a second request made before the
    // queued one is handled is refused as well.
    state->windows.insert(label);
    state->web_views.insert(label);
  }
  auto request = std::make_shared<backend::NativeWindowRequest>(make_request(state, window, web_view));
  if (backend::on_loop_thread()) {
    backend::create_window(std::move(*request));
  } else if (!backend::post([request] { backend::create_window(std::move(*request)); })) {
    std::lock_guard lock(state->mutex);
    state->windows.erase(label);
    state->web_views.erase(label);
    return Error::failed_to_send_message();
  }
  return std::pair{WindowRef{label}, WebViewRef{label}};
}

Result<std::pair<WindowRef, WebViewRef>> create_window(const ApplicationHandle& app,
                                                       const WindowSettings& settings) {
  auto window = prepare_window_part(app, settings);
  if (!window) return window.error();
  return create_window_with_web_view(std::move(window).value(), prepare_web_view_part(settings));
}

Error app_run(AppBuilder builder, AppContext context) {
  auto state = std::make_shared<AppState>();
  state->context = std::move(context);
  for (const Plugin& plugin : builder.plugins_) {
    state->plugin_names.push_back(plugin.name());
    if (const auto& script = plugin.init_script()) {
      state->init_scripts.push_back({wrap_init_script(script->source), script->all_frames});
    }
  }
  if (state->context.assets) state->context.assets->setup();

  auto assets = [state](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (!state->context.assets) return std::nullopt;
    return state->context.assets->get(path);
  };
  if (auto started = backend::init(std::move(assets)); !started) return started.error();

  const ApplicationHandle app(state);
  app.manage(PathResolver{});

  std::exception_ptr held;
  std::optional<Error> failure;
  const int code = backend::run([&] {
    try {
      for (const WindowSettings& entry : state->context.settings.app.windows) {
        if (!entry.create) continue;
        if (auto created = create_window(app, entry); !created) {
          failure = created.error();
          break;
        }
      }
      if (!failure) {
        if (auto done = builder.setup_(app); !done) failure = done.error();
      }
    } catch (...) {
      // Already reported where it was raised; it leaves app_run on the
      // loop's next pass, so that nothing of this pass runs after it.
      held = std::current_exception();
    }
    if (held || failure) {
      backend::post([] { backend::quit(runtime::EXIT_FATAL); });
    }
  });

  if (held) std::rethrow_exception(held);
  if (failure) return *failure;
  // The loop ended because the last window closed: end the process with its
  // code now, leaving every thread and task as it is.
  runtime::run_process_end();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace deskview
