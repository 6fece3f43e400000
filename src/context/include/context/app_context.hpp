#pragma once
// The compiled-in AppContext: identity, the window entry "main", icons,
// the built-in assets and the permission authority, built at start on a
// thread of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "context/asset_table.hpp"
#include "context/permissions.hpp"
#include "deskview/settings.hpp"

namespace context {

inline constexpr std::string_view PRODUCT_NAME = "Tavro";
inline constexpr std::string_view APP_VERSION = "0.2.4";
inline constexpr std::string_view APP_IDENTIFIER = "com.tavro.app";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_URL = "http://localhost:3123/";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Tavro";
inline constexpr double MAIN_WINDOW_WIDTH = 1200;
inline constexpr double MAIN_WINDOW_HEIGHT = 800;

inline constexpr std::string_view PACKAGE_AUTHORS = "you";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "deskview UI";
inline constexpr std::string_view INTERNAL_PACKAGE_NAME = "tavro";

inline constexpr std::string_view ICON_PATHS[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.icns", "icons/icon.ico",
};

// The picture of the application's icon at 32 by 32, 8-bit RGBA, rows from
// the top; the same pixels as icons/32x32.png.
inline constexpr std::uint32_t DEFAULT_WINDOW_ICON_SIZE = 32;
extern const std::array<std::uint8_t, 32 * 32 * 4> DEFAULT_WINDOW_ICON_RGBA;
// The same bytes as the shell's icon record; the context refers to them.
extern const deskview::Icon DEFAULT_WINDOW_ICON;

// The context thread: its name, its stack, and the line that ends the
// process when the context cannot be built.
inline constexpr std::string_view CONTEXT_THREAD_NAME = "deskview-generated-context-maker";
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr std::string_view CONTEXT_FAILED_LINE =
    "deskview: the generated context failed during creation";
static_assert(CONTEXT_THREAD_NAME.size() == 32);
static_assert(CONTEXT_FAILED_LINE.size() == 54);

// The parts, each as generate_app_context builds it.
deskview::WindowSettings main_window_settings();
deskview::AppSettings app_settings();
deskview::PackageInfo package_info();

deskview::AppContext generate_app_context(AssetTable assets);

// The body of the context thread.
deskview::AppContext context_thread_main(AssetTable assets);

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Returns only with a finished context: when the build fails, the process
// ends with exit code 101 after the failure report and CONTEXT_FAILED_LINE.
deskview::AppContext build_app_context(AssetTable assets);

// build_app_context with another body for the thread, so that the thread's
// handling of failures can be tried on its own.
using ContextThreadBody = deskview::AppContext (*)(AssetTable);
deskview::AppContext build_app_context_with(AssetTable assets, ContextThreadBody body);

}  // namespace context
