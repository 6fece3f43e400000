// A tiny application on the shell, started by the end-to-end tests.
//
//   demo_app window <url> <title> <width> <height>
//     a plugin "demo-flag" sets window.__DEMO_FLAG__; the start-up hook
//     spawns a task that opens the window "demo" from a worker thread, then
//     asks for it a second time and prints the error.
//   demo_app start-window <tag>
//     the configuration holds a window "start" (titled "Deskview Start <tag>")
//     that the shell creates at start; the hook prints the windows it sees.
//   demo_app fail-hook
//     the start-up hook raises a fatal error.

#include "deskview/app.hpp"
#include "deskview/task.hpp"
#include "runtime/fatal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> args;

// Grants the title command to the window "demo", for pages of 127.0.0.1
// (where the tests serve their fixture) and for the shell's own pages.
class DemoAuthority : public deskview::CommandAuthority {
 public:
  bool resolve(std::string_view command, std::string_view window_label, std::string_view,
               const deskview::Origin& origin) const override {
    const bool trusted = origin.is_local() || origin.remote_url()->host() == "127.0.0.1";
    return trusted && command == "plugin:window|title" && window_label == "demo";
  }
  bool check_app_commands() const override { return false; }
};

// With `start_window`, the configuration holds a window "start" that the
// shell creates before it calls the start-up hook.
deskview::AppContext demo_context(bool start_window) {
  deskview::AppContext context;
  if (start_window) {
    deskview::WindowSettings start = deskview::window_settings_default();
    start.label = "start";
    start.title = "Deskview Start " + args.at(2);
    start.url = deskview::WindowUrl::external(*support::parse_url("about:blank"));
    context.settings.app.windows.push_back(start);
  }
  context.settings.identifier = "com.example.demo";
  context.package_info.name = "demo";
  context.authority = std::make_unique<DemoAuthority>();
  // A 32 by 32 opaque orange square as every window's icon.
  static const std::vector<std::uint8_t> icon_pixels = [] {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 32 * 32; ++i) rgba.insert(rgba.end(), {0xff, 0x80, 0x00, 0xff});
    return rgba;
  }();
  context.default_window_icon = deskview::Icon{icon_pixels, 32, 32};
  return context;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

deskview::Result<void> window_hook(const deskview::ApplicationHandle& app) {
  deskview::WindowSettings settings = deskview::window_settings_default();
  settings.label = "demo";
  settings.create = false;
  settings.url = deskview::WindowUrl::external(*support::parse_url(args.at(2)));
  settings.title = args.at(3);
  settings.width = std::stod(args.at(4));
  settings.height = std::stod(args.at(5));
  settings.drag_drop_enabled = false;
  say(fmt::format("hook on thread {}", runtime::thread_name()));
  const auto labels = app.window_labels();
  say(fmt::format("hook sees windows: [{}]", fmt::join(labels, ",")));
  deskview::spawn_task([](deskview::ApplicationHandle app,
                          deskview::WindowSettings settings) -> runtime::Task<void> {
    auto first = deskview::create_window(app, settings);
    say(fmt::format("first on thread {}: {}", runtime::thread_name(),
                    first ? std::string("ok") : first.error().text()));
    auto second = deskview::create_window(app, settings);
    say(fmt::format("second: {}", second ? std::string("ok") : second.error().text()));
    deskview::WindowSettings bad = settings;
    bad.label = "demo two";
    auto invalid = deskview::create_window(app, bad);
    say(fmt::format("invalid: {}", invalid ? std::string("ok") : invalid.error().diagnostic()));
    bad.label = "child";
    bad.parent = "no-such-window";
    auto orphan = deskview::create_window(app, bad);
    say(fmt::format("orphan: {}", orphan ? std::string("ok") : orphan.error().text()));
    co_return;
  }(deskview::clone_application_handle(app), settings));
  return {};
}

void demo_main() {
  auto builder = deskview::app_builder_new();
  auto plugin = deskview::plugin_build(
      deskview::plugin_builder_new("demo-flag").js_init_script("window.__DEMO_FLAG__ = true;", true));
  if (!plugin) runtime::fatal(fmt::format("valid plugin: {}", plugin.error().diagnostic()));
  deskview::app_builder_add_plugin(builder, std::move(plugin).value());

  const std::string mode = args.at(1);
  if (mode == "window") {
    builder.setup(window_hook);
  } else if (mode == "start-window") {
    builder.setup([](const deskview::ApplicationHandle& app) -> deskview::Result<void> {
      say(fmt::format("hook sees windows: [{}]", fmt::join(app.window_labels(), ",")));
      return {};
    });
  } else if (mode == "fail-hook") {
    builder.setup([](const deskview::ApplicationHandle&) -> deskview::Result<void> {
      runtime::fatal("demo hook failed on purpose");
    });
  } else {
    runtime::fatal("unknown mode " + mode);
  }
  deskview::Error error = deskview::app_run(std::move(builder), demo_context(mode == "start-window"));
  runtime::fatal(fmt::format("failed to run the demo app: {}", error.diagnostic()));
}

}  // namespace

int main(int argc, char** argv) {
  args.assign(argv, argv + argc);
  if (args.size() < 2) return 2;
  return runtime::start(demo_main);
}
