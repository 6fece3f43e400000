#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "context/app_context.hpp"
#include "runtime/fatal.hpp"

namespace context {
namespace {

// What the context thread leaves behind: the context, or the failure that
// ended it. Written by the thread before it ends, read after the join.
struct ResultSlot {
  std::optional<deskview::AppContext> context;
  std::exception_ptr failure;
};

struct ThreadStart {
  AssetTable assets;
  ContextThreadBody body;
  std::shared_ptr<ResultSlot> slot;
};

std::string describe_os_error(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

void* context_thread_entry(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  std::shared_ptr<ResultSlot> slot = std::move(start->slot);
  runtime::set_thread_name(CONTEXT_THREAD_NAME);
  try {
    slot->context.emplace(start->body(std::move(start->assets)));
  } catch (...) {
    // A fatal error has been reported where it was raised; anything else
    // is reported here, once. What the build had made is already released
    // by the unwinding, newest first.
    runtime::report_escaped(std::current_exception());
    slot->failure = std::current_exception();
  }
  return nullptr;
}

[[noreturn]] void end_process_after_failed_context() {
  std::fflush(stdout);
  std::string line = fmt::format("{}\n", CONTEXT_FAILED_LINE);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // At once: no unwinding, no exit handlers, nothing else released.
  _exit(runtime::EXIT_FATAL);
}

}  // namespace

deskview::AppContext generate_app_context(AssetTable assets) {
  deskview::AppSettings settings = app_settings();
  std::unique_ptr<deskview::Assets> boxed_assets = box_asset_table(std::move(assets));
  deskview::PackageInfo package = package_info();
  ManifestMap manifests = build_manifests();
  CommandGrant grant = build_command_grant(manifests);
  PermissionAuthority authority =
      build_permission_authority(std::move(manifests), std::move(grant));

  deskview::AppContext context;
  context.settings = std::move(settings);
  context.assets = std::move(boxed_assets);
  context.default_window_icon = DEFAULT_WINDOW_ICON;
  context.package_info = std::move(package);
  context.authority = std::make_unique<PermissionAuthority>(std::move(authority));
  return context;
}

deskview::AppContext context_thread_main(AssetTable assets) {
  return generate_app_context(std::move(assets));
}

deskview::AppContext build_app_context(AssetTable assets) {
  return build_app_context_with(std::move(assets), &context_thread_main);
}

deskview::AppContext build_app_context_with(AssetTable assets, ContextThreadBody body) {
  auto slot = std::make_shared<ResultSlot>();

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    runtime::fatal(
        fmt::format("unable to create thread with 8MiB stack: {}", describe_os_error(rc)));
  }
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_SIZE);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(assets), body, slot});
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    runtime::fatal(
        fmt::format("unable to create thread with 8MiB stack: {}", describe_os_error(rc)));
  }
  start.release();  // the thread owns it now

  if (int join = pthread_join(thread, nullptr); join != 0) {
    runtime::fatal(fmt::format("failed to join on thread: {}", describe_os_error(join)));
  }

  std::shared_ptr<ResultSlot> outcome = std::move(slot);
  if (outcome->failure || !outcome->context) end_process_after_failed_context();
  return std::move(*outcome->context);
}

}  // namespace context
