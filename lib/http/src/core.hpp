#pragma once
// What a prepared server shares with its listener and its connections.

#include "http/config.hpp"
#include "http/files.hpp"
#include "http/router.hpp"

#include "connections.hpp"
#include "open_files.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace http::detail {

struct Core {
  Config config;
  StateRegistry state;
  Router router;
  std::atomic<std::uint16_t> bound_port{0};

  // Set by serve before the first connection is accepted, read-only after;
  // `files` carries the runtime the server runs on.
  std::unique_ptr<OpenFileCache> file_cache;
  std::optional<Files> files;
  std::unique_ptr<ConnectionTable> connections;

  std::mutex stop_mutex;
  bool stop_requested = false;
  std::function<void()> stop;  // closes the listener on its strand
};

}  // namespace http::detail
