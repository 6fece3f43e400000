#pragma once
// The local web server: its port, its folders and the task that runs it.

#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>

namespace tavro {

inline constexpr std::uint16_t DEFAULT_PORT = 3123;

// The resolved folders of the five web applications.
struct BasePaths {
  std::filesystem::path tavro_dir;
  std::filesystem::path micropython_dir;
  std::filesystem::path scratch_dir;
  std::filesystem::path cobaltrine_dir;
  std::filesystem::path vexarunes_dir;
};

// The port from the environment variable PORT: a decimal number from 0 to
// 65535 with at most one leading "+"; DEFAULT_PORT for anything else.
std::uint16_t resolve_port();

// Serves the five folders and the named routes on 127.0.0.1 at `port` on
// `rt` until the process ends. Writes "Server started at port {}" once it
// listens; a server that cannot be prepared or bound is a fatal error.
runtime::Task<void> run_server(runtime::Runtime& rt, BasePaths paths, std::uint16_t port);
// The same on the runtime whose worker awaits it, for callers that do not
// hold the runtime themselves.
runtime::Task<void> run_server(BasePaths paths, std::uint16_t port);

}  // namespace tavro
