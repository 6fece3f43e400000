/*
 * Checks the generated application context against its constants: the main window's settings as a
 * change from the shell defaults, the app and packaging settings, the icon files those settings
 * name, the package information, and the assembled context with its icon, asset table and command
 * authority. The icon test decodes the shipped 32x32 PNG with zlib and compares it pixel for pixel
 * with the embedded RGBA array. File paths come from the source-directory macro, so these tests
 * read the repository itself.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/app_context.hpp"

namespace {

// The entry is compared with defaults changed in just these six fields, so drift in any other
// field fails the equality.
TEST(MainWindowEntry, DiffersFromTheDefaultsInSixSettings) {
  const deskview::WindowSettings entry = context::main_window_settings();
  deskview::WindowSettings expected = deskview::window_settings_default();
  // The dereference assumes the URL text parses.
  expected.url = deskview::WindowUrl::external(*support::parse_url("http://localhost:3123/"));
  expected.title = "Tavro";
  expected.width = 1200;
  expected.height = 800;
  expected.create = false;
  expected.drag_drop_enabled = false;
  EXPECT_EQ(entry, expected);

  // The label is not among the six changes, so it stays the default "main".
  EXPECT_EQ(entry.label, "main");
  const support::Url* url = entry.url.external_url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->str(), "http://localhost:3123/");
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->host(), "localhost");
  EXPECT_EQ(url->port(), 3123);
  EXPECT_EQ(url->path(), "/");
}

// Pins the defaults the main-window test above builds on.
TEST(MainWindowEntry, ShellDefaults) {
  const deskview::WindowSettings d = deskview::window_settings_default();
  EXPECT_EQ(d.label, "main");
  EXPECT_TRUE(d.create);
  ASSERT_NE(d.url.app_path(), nullptr);
  EXPECT_EQ(*d.url.app_path(), "index.html");
  EXPECT_NE(d.title.find("deskview"), std::string::npos);
  EXPECT_EQ(d.width, 800);
  EXPECT_EQ(d.height, 600);
  EXPECT_TRUE(d.drag_drop_enabled);
  // What a window of this system is: a plain, framed, focusable window.
  for (bool on :
       {d.resizable, d.maximizable, d.minimizable, d.closable, d.focus, d.focusable, d.visible,
        d.decorations, d.shadow, d.allow_link_preview, d.general_autofill_enabled}) {
    EXPECT_TRUE(on);
  }
  for (bool off :
       {d.center, d.fullscreen, d.transparent, d.maximized, d.always_on_bottom, d.always_on_top,
        d.visible_on_all_workspaces, d.content_protected, d.skip_taskbar, d.hidden_title,
        d.accept_first_mouse, d.incognito, d.zoom_hotkeys_enabled, d.browser_extensions_enabled,
        d.use_https_scheme, d.javascript_disabled, d.disable_input_accessory_view}) {
    EXPECT_FALSE(off);
  }
  // Each of these must test false when unset, so setting any single one fails the check.
  EXPECT_FALSE(d.x || d.y || d.min_width || d.min_height || d.max_width || d.max_height ||
               d.prevent_overflow || d.user_agent || d.theme || d.parent || d.proxy_url ||
               d.devtools || d.background_color || d.data_directory || d.data_store_identifier);
  EXPECT_EQ(d.title_bar_style, deskview::TitleBarStyle::Visible);
  EXPECT_EQ(d.scroll_bar_style, deskview::ScrollBarStyle::Default);
}

TEST(AppSettings, IdentityWindowsAndPackaging) {
  const deskview::AppSettings s = context::app_settings();
  EXPECT_EQ(s.product_name, "Tavro");
  EXPECT_EQ(s.version, "0.2.4");
  EXPECT_EQ(s.identifier, "com.tavro.app");
  ASSERT_EQ(s.app.windows.size(), 1u);
  EXPECT_EQ(s.app.windows[0].label, "main");
  EXPECT_EQ(s.app.security, deskview::SecuritySettings{});
  EXPECT_EQ(s.build, deskview::BuildSettings{});
  EXPECT_TRUE(s.plugins.empty());
  EXPECT_FALSE(s.plugins.contains("desktop-flag"));

  // Vector equality, so the order of the icons matters as well as the set.
  EXPECT_EQ(s.packaging.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));
  EXPECT_EQ(s.packaging.release.release, "1");
  EXPECT_TRUE(s.packaging.release.files.empty());
  EXPECT_EQ(s.packaging.min_version.minimum_system_version, "14.0");
  const deskview::DiskImageSettings& disk_image = s.packaging.disk_image;
  EXPECT_EQ(disk_image.minimum_system_version, "10.13");
  EXPECT_TRUE(disk_image.files.empty());
  EXPECT_EQ(disk_image.window_size, (deskview::LogicalSize{660, 400}));
  EXPECT_EQ(disk_image.app_position, (deskview::LogicalPosition{180, 170}));
  EXPECT_EQ(disk_image.application_folder_position, (deskview::LogicalPosition{480, 170}));
}

// Each packaging icon must be a file the repository ships, of the kind its
// name says; a PNG named "WxH" (or "WxH@2x") has that size (twice it).
TEST(AppSettings, EveryPackagingIconIsAShippedFileOfTheKindItsNameSays) {
  const deskview::AppSettings s = context::app_settings();
  ASSERT_FALSE(s.packaging.icons.empty());
  for (const std::string& icon : s.packaging.icons) {
    SCOPED_TRACE(icon);
    // Opened in binary mode so the header bytes are read unaltered.
    std::ifstream in(std::string(TAVRO_SOURCE_DIR "/") + icon, std::ios::binary);
    ASSERT_TRUE(in) << "not in the repository";
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Twenty-four bytes cover the largest offset read below, the height at bytes 20 to 23.
    ASSERT_GE(bytes.size(), 24u);
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is used as the
    // name.
    const std::string name = icon.substr(icon.rfind('/') + 1);
    if (name.ends_with(".png")) {
      // The eight-byte PNG signature.
      ASSERT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
      // Reads a big-endian 32-bit value; each char is cast through uint8_t first so high bytes do
      // not sign-extend.
      const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
               (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
      };
      unsigned w = 0, h = 0;
      ASSERT_EQ(std::sscanf(name.c_str(), "%ux%u", &w, &h), 2);
      const unsigned scale = name.find("@2x") != std::string::npos ? 2 : 1;
      // The width sits at offset 16: the 8-byte signature, then the IHDR chunk's 4-byte length and
      // 4-byte type; the height follows at 20.
      EXPECT_EQ(be32(16), w * scale);
      EXPECT_EQ(be32(20), h * scale);
    } else if (name.ends_with(".icns")) {
      EXPECT_EQ(bytes.substr(0, 4), "icns");
    } else if (name.ends_with(".ico")) {
      // The length argument keeps the embedded zero bytes in the string.
      EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));
    } else {
      // Any other extension fails the test.
      ADD_FAILURE() << "an icon kind no platform takes";
    }
  }
}

TEST(PackageInfo, NameVersionAndConstantTexts) {
  const deskview::PackageInfo info = context::package_info();
  EXPECT_EQ(info.name, "Tavro");
  EXPECT_EQ(info.version, (support::Version{0, 2, 4, {}, {}}));
  // Precedence equal to the parsed text shows the version fields match their printed form.
  EXPECT_EQ(support::precedence(info.version, *support::parse_version("0.2.4")),
            std::strong_ordering::equal);
  EXPECT_EQ(info.authors, "you");
  EXPECT_EQ(info.description.size(), 11u);
  EXPECT_NE(info.description.find("deskview"), std::string_view::npos);
  EXPECT_EQ(info.package_name, "tavro");
}

TEST(AppContext, GeneratedWhole) {
  // Built from an empty asset table, so no path below can be found.
  const deskview::AppContext context = context::generate_app_context({});
  EXPECT_EQ(context.settings.identifier, "com.tavro.app");
  ASSERT_EQ(context.settings.app.windows.size(), 1u);
  EXPECT_EQ(context.settings.app.windows[0], context::main_window_settings());
  EXPECT_EQ(context.package_info.version.str(), "0.2.4");

  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA gives 4096.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
  // Referred to, not copied.
  EXPECT_EQ(context.default_window_icon->rgba.data(), context::DEFAULT_WINDOW_ICON_RGBA.data());

  ASSERT_NE(context.assets, nullptr);
  for (const char* path : {"index.html", "", "/index.html", "assets/app.js"}) {
    EXPECT_FALSE(context.assets->get(path).has_value()) << path;
  }
  EXPECT_FALSE(context.assets->iter()->next().has_value());
  EXPECT_FALSE(context.assets->csp_hashes("index.html")->next().has_value());

  ASSERT_NE(context.authority, nullptr);
  const auto local = deskview::Origin::local();
  EXPECT_TRUE(context.authority->resolve("plugin:window|title", "main", "main", local));
  // The same command from the server's own URL is refused because the origin is remote.
  EXPECT_FALSE(context.authority->resolve(
      "plugin:window|title", "main", "main",
      deskview::Origin::remote(*support::parse_url("http://localhost:3123/"))));
  // The grant does not turn on checks of the app's own commands.
  EXPECT_FALSE(context.authority->check_app_commands());
}

// The pixels of a PNG that scripts/make-icons wrote: 8-bit RGBA,
// unfiltered rows.
std::vector<std::uint8_t> png_pixels(const std::string& path, std::uint32_t& width,
                                     std::uint32_t& height) {
  // The PNG walk and inflation below are enough for the icons checked here; other PNG layouts are
  // not handled.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(file[at]) << 24 | std::uint32_t(file[at + 1]) << 16 |
           std::uint32_t(file[at + 2]) << 8 | std::uint32_t(file[at + 3]);
  };
  std::vector<std::uint8_t> idat;
  // Chunks start after the 8-byte signature; the bound makes sure each 8-byte header of length and
  // type is inside the file.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint32_t length = be32(at);
    const std::string kind(file.begin() + at + 4, file.begin() + at + 8);
    if (kind == "IHDR") {
      width = be32(at + 8);
      height = be32(at + 12);
      EXPECT_EQ(file[at + 16], 8);  // bit depth
      EXPECT_EQ(file[at + 17], 6);  // RGBA
    } else if (kind == "IDAT") {
      // Image data may be split over several IDAT chunks; together they form one zlib stream, so
      // they are joined before inflating.
      idat.insert(idat.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
    }
    // Each chunk takes 4 bytes of length, 4 of type, the data and a 4-byte CRC, so the next chunk
    // is 12 + length further on.
    at += 12 + length;
  }
  // Each row holds one filter byte and then width × 4 RGBA bytes: for 32 × 32 that is 32 × 129 =
  // 4128 bytes.
  std::vector<std::uint8_t> raw(std::size_t(height) * (width * 4 + 1));
  uLongf raw_size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* line = raw.data() + row * (width * 4 + 1);
    // Filter 0 means the row bytes are the pixels as they stand, so they can be copied without
    // reconstruction.
    EXPECT_EQ(line[0], 0) << "row filter";
    pixels.insert(pixels.end(), line + 1, line + 1 + width * 4);
  }
  return pixels;
}

TEST(DefaultWindowIcon, IsThePictureOfTheIconFile) {
  const deskview::Icon& icon = context::DEFAULT_WINDOW_ICON;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);

  std::uint32_t width = 0, height = 0;
  const auto pixels = png_pixels(TAVRO_SOURCE_DIR "/icons/32x32.png", width, height);
  EXPECT_EQ(width, 32u);
  EXPECT_EQ(height, 32u);
  ASSERT_EQ(pixels.size(), icon.rgba.size());
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon.rgba.begin()));
  // A picture, not a blank: some pixels opaque, the corners clear.
  EXPECT_EQ(icon.rgba[3], 0);
  // (16 × 32 + 16) × 4 + 3 = 2115, the alpha of the pixel at row 16, column 16, near the center.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
