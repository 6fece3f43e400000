#pragma once
// The application: builder, run, the shared handle and window creation.
//
// Life of an application:
//   auto builder = app_builder_new();
//   app_builder_add_plugin(builder, plugin);         // plugins' init scripts
//   builder.setup([](const ApplicationHandle& app) { ...; return Result<void>{}; });
//   Error e = app_run(std::move(builder), std::move(context));  // returns only on failure
//
// app_run() starts the event loop on the calling thread. On its first pass
// the shell creates the windows whose entry has `create` on, then calls the
// start-up hook on that thread. When the last window closes the loop ends
// and the shell ends the process at once with the loop's exit code (0),
// without unwinding or shutting anything down. A fatal error (any exception)
// in the hook is held until the loop's next pass and then leaves app_run()
// as that exception.

#include "deskview/error.hpp"
#include "deskview/paths.hpp"
#include "deskview/plugin.hpp"
#include "deskview/settings.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/fatal.hpp"
#include "support/type_map.hpp"
#include "support/type_name.hpp"

namespace deskview {

namespace detail {
struct AppState;
// Managed state, keyed by type. Values are set up before the hook runs and
// only read afterwards, from any thread; none is ever removed, so a pointer
// read under the lock stays good after it.
struct ManagedState {
  std::mutex mutex;
  support::TypeMap values;
};
ManagedState& managed_state(AppState& app);
}  // namespace detail

// A shared, reference-counted handle to the running application. Copies are
// cheap (clone_application_handle makes one explicitly) and may be used from
// any thread.
class ApplicationHandle {
 public:
  // The settings the application runs with (the window list included).
  const AppSettings& settings() const;
  const AppContext& context() const;

  // Managed state of type T, or null when none is registered.
  template <class T>
  const T* try_state() const {
    detail::ManagedState& managed = detail::managed_state(*state_);
    std::lock_guard lock(managed.mutex);
    return managed.values.get<T>();
  }
  // Managed state of type T; a fatal error naming the type when none is.
  template <class T>
  const T& state() const {
    if (const T* value = try_state<T>()) return *value;
    runtime::fatal(fmt::format("state not managed for the type `{}`; register it first",
                               support::type_name<T>()));
  }
  // Registers `value` as the managed state of type T, replacing nothing:
  // false when state of that type is already registered.
  template <class T>
  bool manage(T value) const {
    detail::ManagedState& managed = detail::managed_state(*state_);
    std::lock_guard lock(managed.mutex);
    return managed.values.add(std::move(value));
  }

  // Labels of the windows that exist or are queued for creation.
  std::vector<std::string> window_labels() const;

  explicit ApplicationHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}
  const std::shared_ptr<detail::AppState>& raw() const noexcept { return state_; }

 private:
  std::shared_ptr<detail::AppState> state_;
};

inline ApplicationHandle clone_application_handle(const ApplicationHandle& app) { return app; }

// The start-up hook: called once on the event-loop thread. An Error it
// returns makes app_run() return that failure; an exception is fatal.
using SetupHook = std::function<Result<void>(const ApplicationHandle&)>;

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  // Replaces the start-up hook (the default one does nothing).
  AppBuilder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }

  const std::vector<Plugin>& plugins() const noexcept { return plugins_; }

 private:
  friend Error app_run(AppBuilder builder, AppContext context);
  std::vector<Plugin> plugins_;
  SetupHook setup_ = [](const ApplicationHandle&) { return Result<void>{}; };
};

// A builder with the shell's defaults: no plugin of the application's, a
// start-up hook that does nothing.
inline AppBuilder app_builder_new() { return AppBuilder(); }
inline void app_builder_add_plugin(AppBuilder& builder, Plugin plugin) {
  builder.plugin(std::move(plugin));
}

// Builds the application and runs the event loop on the calling thread.
// Returns only with an Error: the application could not be built or started
// (for example no display). Otherwise the process ends inside it.
[[nodiscard]] Error app_run(AppBuilder builder, AppContext context);

// ---------------------------------------------------------------------------
// Windows

// True when `label` is non-empty and holds only ASCII letters and digits,
// "-", "/", ":" and "_".
bool is_valid_label(std::string_view label);

// A window about to be created: the application and the entry it is made
// from.
struct PendingWindow {
  ApplicationHandle app;
  WindowSettings settings;
};

// The web view of a window about to be created: its address and web-view
// settings are taken from the same entry.
struct PendingWebView {
  WindowSettings settings;
};

// Names of a created window and its web view. Dropping them leaves the
// window in the shell's keeping.
struct WindowRef {
  std::string label;
};
struct WebViewRef {
  std::string label;
};

// Checks the entry's parent: "window not found" when it names no window.
Result<PendingWindow> prepare_window_part(const ApplicationHandle& app,
                                          const WindowSettings& settings);
PendingWebView prepare_web_view_part(const WindowSettings& settings);

// Creates the window with its web view. Callable from any thread: on the
// event-loop thread the native window exists on return; from another thread
// the creation is queued to the event loop and the call returns once it is
// queued. Errors, tested in this order: an invalid label; "a webview with
// label `{}` already exists"; "a window with label `{}` already exists";
// "runtime error: failed to send message to the webview" when the loop no
// longer takes messages.
Result<std::pair<WindowRef, WebViewRef>> create_window_with_web_view(PendingWindow window,
                                                                     PendingWebView web_view);

// The three steps above in one.
Result<std::pair<WindowRef, WebViewRef>> create_window(const ApplicationHandle& app,
                                                       const WindowSettings& settings);

}  // namespace deskview
