#pragma once
// The shell's own asynchronous runtime: one multi-thread runtime per process,
// separate from any runtime the program builds, created on first use.

#include "runtime/runtime.hpp"

namespace deskview {

// The runtime, created once (thread-safe) with its workers named
// "deskview-worker-<n>". A failure to create it is a fatal error.
runtime::Runtime& shell_runtime();

// Starts `task` detached on the shell's runtime. A fatal error (or any
// exception) that ends the task is reported once and ends only the task.
void spawn_task(runtime::Task<void> task);

}  // namespace deskview
