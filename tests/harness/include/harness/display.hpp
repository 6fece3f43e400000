#pragma once
// A private virtual X display for the launcher under test, which opens a
// real window. Each test process starts its own X server and lets the
// server pick a free display number itself, so tests running in parallel
// never race for the same number.

#include <string>

namespace harness {

// The DISPLAY value of this process's private X server, started on first
// use and stopped when the process exits. Throws std::runtime_error when no
// X server can be started.
std::string ensure_display();

}  // namespace harness
