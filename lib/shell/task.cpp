#include "deskview/task.hpp"

#include "runtime/fatal.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>

namespace deskview {

runtime::Runtime& shell_runtime() {
  static std::once_flag once;
  // Never destroyed: detached tasks run until the process ends, and the
  // process ends without shutting anything down.
  static runtime::Runtime* instance = nullptr;
  std::call_once(once, [] {
    try {
      runtime::Options options;
      options.name = "deskview-worker";
      instance = new runtime::Runtime(std::move(options));
    } catch (const runtime::FatalError&) {
      throw;
    } catch (const std::exception& e) {
      // Asio's own errors (a descriptor it cannot make) are not
      // std::system_error: every exception counts.
      runtime::fatal(fmt::format("{}: {}", runtime::REQUIRED_RESULT_MESSAGE, e.what()));
    } catch (...) {
      runtime::fatal(fmt::format("{}: unknown error", runtime::REQUIRED_RESULT_MESSAGE));
    }
  });
  return *instance;
}

void spawn_task(runtime::Task<void> task) { shell_runtime().spawn(std::move(task)); }

}  // namespace deskview
