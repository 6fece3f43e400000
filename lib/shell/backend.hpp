#pragma once
// The seam between the shell's core and a platform backend (gtk/ today).
//
// A backend owns the toolkit: its event loop on the thread that called
// init(), and the native windows with their web views. Everything else -- the
// label registry, plugins, the start-up sequence, command decisions -- lives
// in the core and reaches the backend only through these functions. Except
// post(), every function is called on the event-loop thread.

#include "deskview/error.hpp"
#include "deskview/plugin.hpp"
#include "deskview/settings.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deskview::backend {

// One message of a page's bridge (the isolated half, see bridge.hpp), as the
// web view received it. The message itself carries the calling frame's
// address: only the isolated world can post it, so a page cannot forge it.
struct PageMessage {
  std::string window_label;
  std::string web_view_label;
  std::string text;  // empty when the message was not text
};

struct NativeWindowRequest {
  WindowSettings settings;
  std::optional<std::string> load_url;   // nothing is loaded when absent
  std::vector<InitScript> init_scripts;  // already wrapped
  std::optional<Icon> icon;
  // Called on the event-loop thread once the native window is gone.
  std::function<void(const std::string& label)> on_closed;
  // Called on the event-loop thread for each message of a page's bridge;
  // returns the reply text handed back to the page. Required.
  std::function<std::string(const PageMessage&)> on_message;
};

// The bytes of the built-in asset at `path`; absent when there is none.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)>;

// Initialises the toolkit on the calling thread, which becomes the
// event-loop thread, and has the web engine answer the asset origin's
// scheme from `assets` alone. An Error (EventLoop) when it cannot, e.g. no
// display.
Result<void> init(AssetLookup assets);

// Runs the event loop on the calling thread until quit(); `on_ready` runs
// once on its first pass. Returns the loop's exit code.
int run(std::function<void()> on_ready);

// Ends the loop that run() drives with `code`.
void quit(int code);

// Queues `fn` to run on the event-loop thread. Thread-safe. False once the
// loop has stopped taking messages.
bool post(std::function<void()> fn);

bool on_loop_thread();

// Creates the native window and its web view from `request`.
void create_window(NativeWindowRequest request);

// What read-only window commands report. Positions and sizes in physical
// pixels.
struct WindowState {
  std::string title;
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  bool fullscreen = false, minimized = false, maximized = false, focused = false;
  bool decorated = false, resizable = false, maximizable = false, minimizable = false;
  bool closable = false, visible = false, enabled = false, always_on_top = false;
  bool dark_theme = false;
};

// The state of the native window `label`; nullopt when it does not exist.
std::optional<WindowState> window_state(const std::string& label);

// Labels of the native windows that exist, in creation order.
std::vector<std::string> native_window_labels();

}  // namespace deskview::backend
