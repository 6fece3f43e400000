/*
 * Fills the shell's settings and package info from compiled-in constants: one main window pointed
 * at an external URL, the product identity and icons, and the library's packaging defaults.
 */
#include <utility>

#include "context/app_context.hpp"
#include "context/required.hpp"
#include "support/semver.hpp"
#include "support/url.hpp"

namespace context {

deskview::WindowSettings main_window_settings() {
  deskview::WindowSettings window = deskview::window_settings_default();
  window.label = std::string(MAIN_WINDOW_LABEL);
  // The URL constant goes through the normalising parser, so the window stores its normalised
  // form. A failed parse goes to required together with the error's diagnostic name.
  window.url = deskview::WindowUrl::external(
      required(support::parse_url(MAIN_WINDOW_URL), support::describe_url_error));
  window.title = std::string(MAIN_WINDOW_TITLE);
  window.width = MAIN_WINDOW_WIDTH;
  window.height = MAIN_WINDOW_HEIGHT;
  // The window opens once the local server answers, not at start.
  window.create = false;
  // Dropped files reach the page as ordinary HTML drag and drop.
  window.drag_drop_enabled = false;
  return window;
}

deskview::AppSettings app_settings() {
  deskview::AppSettings settings;
  settings.product_name = std::string(PRODUCT_NAME);
  settings.version = std::string(APP_VERSION);
  settings.identifier = std::string(APP_IDENTIFIER);
  settings.app.windows.push_back(main_window_settings());
  for (std::string_view icon : ICON_PATHS) settings.packaging.icons.emplace_back(icon);
  settings.packaging.release = deskview::packaging_release_defaults();
  settings.packaging.disk_image = deskview::disk_image_defaults();
  settings.packaging.min_version = deskview::packaging_min_version_defaults();
  return settings;
}

deskview::PackageInfo package_info() {
  deskview::PackageInfo info;
  info.name = std::string(PRODUCT_NAME);
  // The same version string is parsed as semver here, while settings.version keeps it as plain
  // text.
  info.version = required(support::parse_version(APP_VERSION), support::describe_version_error);
  info.authors = PACKAGE_AUTHORS;
  info.description = PACKAGE_DESCRIPTION;
  info.package_name = INTERNAL_PACKAGE_NAME;
  return info;
}

}  // namespace context
