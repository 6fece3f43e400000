#pragma once
// Fixture pages shown in the launcher's window tell the test what they saw
// by requesting "/report/<key>/<value>", the value percent-encoded
// (encodeURIComponent). No such file exists, so the server answers 404, but
// its request log on standard output carries the target back to the test:
// "GET /report/<key>/<value> => <route>: <status>".

#include "harness/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// Enough for the web view's first start on a loaded two-core machine.
inline constexpr Duration PAGE_TIMEOUT = std::chrono::seconds(90);

// A script for a fixture page: `report(key, value)` requests the report
// and returns the fetch's promise.
inline constexpr std::string_view REPORT_SCRIPT =
    "function report(key, value) {"
    " return fetch('/report/' + key + '/' + encodeURIComponent(String(value)),"
    " { cache: 'no-store' }); }";

// "%41b+" reads "Ab+": only %XX escapes are decoded; a malformed escape
// stays as it is.
std::string percent_decode(std::string_view text);

// The request targets in the log, in the order the server logged them.
std::vector<std::string> logged_targets(const Process& p);

// The decoded values reported under `key` so far, in order.
std::vector<std::string> reports(const Process& p, std::string_view key);

// Waits for the first report under `key` and returns its decoded value.
std::optional<std::string> wait_report(const Process& p, std::string_view key,
                                       Duration timeout = PAGE_TIMEOUT);

// Environment that gives the web view of a launcher started by a test its
// own data and cache folders below `root`, so that parallel tests neither
// share a cache nor write into the user's home.
std::vector<std::pair<std::string, std::optional<std::string>>> private_web_data(
    const std::filesystem::path& root);

}  // namespace harness
