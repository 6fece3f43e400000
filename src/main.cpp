// Process entry, the asynchronous main and the start-up hook: builds the
// desktop shell with its one plugin, then starts the local web server and
// the task that opens the window once the server answers.

#include <array>
#include <exception>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "context/required.hpp"
#include "deskview/app.hpp"
#include "deskview/paths.hpp"
#include "deskview/plugin.hpp"
#include "deskview/task.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"
#include "window/window.hpp"

namespace tavro {

// Marks every page as running inside the desktop application.
inline constexpr std::string_view DESKTOP_FLAG_SCRIPT = "window.__IS_TAVRO_DESKTOP__ = true;";
static_assert(DESKTOP_FLAG_SCRIPT.size() == 35);

inline constexpr std::string_view DESKTOP_FLAG_PLUGIN = "desktop-flag";

// The five web apps' folders, relative to the resource directory, in the
// order of BasePaths' fields.
inline constexpr std::array<std::string_view, 5> ASSET_FOLDERS = {
    "assets/tavro_build",      "assets/micropython_build", "assets/scratch_build",
    "assets/cobaltrine_build", "assets/vexarunes_build",
};

deskview::Result<void> setup_hook(const deskview::ApplicationHandle& app) {
  std::array<std::filesystem::path, ASSET_FOLDERS.size()> folders;
  for (std::size_t i = 0; i < ASSET_FOLDERS.size(); ++i) {
    const auto& resolver = app.state<deskview::PathResolver>();
    auto resolved =
        deskview::resolve_resource_path(resolver, std::filesystem::path(ASSET_FOLDERS[i]));
    if (!resolved) {
      runtime::fatal(
          fmt::format("{}: {}", context::REQUIRED_RESULT_MESSAGE, resolved.error().diagnostic()));
    }
    folders[i] = std::move(resolved).value();
  }
  BasePaths paths{folders[0], folders[1], folders[2], folders[3], folders[4]};
  // Read only now, after the folders, and handed to both tasks.
  const std::uint16_t port = resolve_port();
  deskview::spawn_task(run_server(std::move(paths), port));
  deskview::spawn_task(open_window_when_ready(deskview::clone_application_handle(app), port));
  return {};
}

runtime::Task<void> async_main() {
  auto builder = deskview::app_builder_new();
  auto flag = deskview::plugin_builder_new(std::string(DESKTOP_FLAG_PLUGIN));
  flag.js_init_script(std::string(DESKTOP_FLAG_SCRIPT), true);
  auto plugin = deskview::plugin_build(std::move(flag));
  if (!plugin) runtime::fatal(fmt::format("valid plugin: {}", plugin.error().diagnostic()));
  deskview::app_builder_add_plugin(builder, std::move(plugin).value());
  builder.setup(setup_hook);

  // Empty on purpose: the apps come from the folders, and no window loads a built-in page.
  auto context = context::build_app_context(context::AssetTable{});
  const deskview::Error error = deskview::app_run(std::move(builder), std::move(context));
  runtime::fatal(fmt::format("error while running deskview application: {}", error.diagnostic()));
  co_return;
}

void main() {
  // Idle on purpose: the shell's own runtime runs every task; this one is built first so that a
  // process that cannot have one stops before any window, with its own report.
  std::optional<runtime::Runtime> rt;
  try {
    runtime::Options options;
    options.name = "tavro-worker";
    rt.emplace(std::move(options));
  } catch (const runtime::FatalError&) {
    throw;  // a bad worker-count variable, reported in the runtime's own words
  } catch (const std::exception& e) {
    // Not only std::system_error: Asio reports a descriptor it cannot make
    // (under a small open-file limit) with its own error type.
    runtime::fatal(fmt::format("Failed building the Runtime: {}", e.what()));
  } catch (...) {
    runtime::fatal("Failed building the Runtime: unknown error");
  }
  runtime::Runtime::block_on(async_main());
}

}  // namespace tavro

int main() { return runtime::start(tavro::main); }
