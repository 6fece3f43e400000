#pragma once
// The readiness wait and the main window: once the local server accepts a
// connection (or the wait runs out), the only window is opened on it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "deskview/app.hpp"
#include "runtime/runtime.hpp"
#include "support/url.hpp"

namespace tavro {

inline constexpr std::chrono::seconds READY_TIMEOUT{30};
inline constexpr std::chrono::milliseconds READY_POLL_INTERVAL{100};

// "30s", "100ms", "1.5s": how a duration reads in the program's messages.
std::string describe_duration(std::chrono::nanoseconds duration);

// Whether the connected `socket` reached itself. When nothing listens on a
// port of the kernel's automatic range, a connect to it can be given that
// same port as its source and then succeeds with no server there: no
// answer, for the readiness wait.
bool is_self_connection(const boost::asio::ip::tcp::socket& socket);

// Returns once a TCP connection to 127.0.0.1:`port` has been established
// with something other than itself (and closed again at once, carrying no
// bytes), or after the time-out line has been written to standard error.
runtime::Task<void> wait_for_server(std::uint16_t port);

// The readiness task: waits for the server, then opens the main window in
// every case; a refusal from the shell is reported on standard error.
runtime::Task<void> open_window_when_ready(deskview::ApplicationHandle app, std::uint16_t port);

// "http://localhost:{port}" parsed as an absolute URL, which adds the final
// "/" and drops port 80. No port gives a parse error.
support::Url server_url(std::uint16_t port);

// A copy of the first entry of `windows` labelled exactly "main" (the
// shell's defaults when there is none), its address replaced by
// server_url(port); nothing else changes.
deskview::WindowSettings main_window_settings(const std::vector<deskview::WindowSettings>& windows,
                                              std::uint16_t port);

// Creates the window from the configuration's first entry labelled "main"
// (the shell's defaults when there is none) with its address replaced by
// "http://localhost:{port}/".
deskview::Result<void> open_main_window(const deskview::ApplicationHandle& app,
                                        std::uint16_t port);

}  // namespace tavro
