#pragma once
// The launcher's windows as a user meets them: the top-level windows of an
// X display, their titles and sizes, what they show on screen, and a polite
// request to close one, the way a window manager sends it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct TopLevelWindow {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME; empty when it has none
  int width = 0;
  int height = 0;
  bool viewable = false;  // mapped, and so on screen
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool near(Rgb other, int tolerance) const;
};

// What a window shows right now, as read back from the X server.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row by row
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  // Binary PPM, for a person to look at.
  void save_ppm(const std::string& path) const;
};

// "rgb(r, g, b)", which CSS reads too.
std::string describe(Rgb c);

// Every child of the display's root window. Throws std::runtime_error when
// the display cannot be opened.
std::vector<TopLevelWindow> top_level_windows(const std::string& display);

// The viewable top-level windows only.
std::vector<TopLevelWindow> viewable_windows(const std::string& display);

// The window's contents; nullopt when it is gone or not viewable.
std::optional<Capture> capture_window(const std::string& display, unsigned long id);

// Sends WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager does when the
// user clicks the close button.
void request_close(const std::string& display, unsigned long id);

// "id 0x..: "title" WxH viewable", one per line, for failure messages.
std::string describe(const std::vector<TopLevelWindow>& windows);

}  // namespace harness
