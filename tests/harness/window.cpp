/*
 * Inspects and drives windows on an X display for tests. Each public call opens its own connection
 * through open_display and closes it when the DisplayPtr leaves scope, so nothing carries between
 * calls but the process-wide error handler installed once. top_level_windows lists the root's
 * children with titles and sizes, capture_window reads a window's pixels and turns each into Rgb
 * through the image's channel masks, and request_close sends the delete message a window manager
 * would.
 */
#include "harness/window.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

// Last: Xlib defines macros (None, Bool, Status) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace harness {

namespace {

// A window may go away between listing it and asking about it; Xlib's
// default handler would end the test process for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The deleter closes the connection on every return and throw.
struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

DisplayPtr open_display(const std::string& name) {
  static std::once_flag once;
  // call_once because the handler is process-wide and several threads may open displays.
  std::call_once(once, [] { XSetErrorHandler(ignore_x_error); });
  DisplayPtr d(XOpenDisplay(name.c_str()));
  if (!d) throw std::runtime_error("cannot open X display " + name);
  return d;
}

// Reads at most 1024 32-bit units; a property of another type or format yields an empty string,
// and the returned data is freed either way.
std::string utf8_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    // Format 8 means byte elements, so count is the length in bytes.
    if (actual == type && format == 8) out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

std::string title_of(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::string title = utf8_property(d, w, net_name, utf8);
  if (title.empty()) title = utf8_property(d, w, XA_WM_NAME, XA_STRING);
  return title;
}

// The bits of a pixel value that a mask selects, scaled to 0..255.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  const unsigned long max = mask >> shift;
  const unsigned long value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>(value * 255 / max);
}

}  // namespace

bool Rgb::near(Rgb other, int tolerance) const {
  // Every channel must be within tolerance; the bytes promote to int, so the differences never
  // wrap.
  return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
         std::abs(b - other.b) <= tolerance;
}

std::string describe(Rgb c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

void Capture::save_ppm(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // P6 header with maximum 255, then raw RGB triples row by row.
  out << "P6\n" << width << " " << height << "\n255\n";
  for (const Rgb& p : pixels) {
    const char bytes[3] = {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
    out.write(bytes, 3);
  }
}

std::vector<TopLevelWindow> top_level_windows(const std::string& display) {
  DisplayPtr d = open_display(display);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<TopLevelWindow> out;
  // Only direct children of the root are listed; windows nested deeper are not visited.
  if (!XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &count)) {
    return out;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d.get(), children[i], &attributes)) continue;  // gone meanwhile
    TopLevelWindow w;
    w.id = children[i];
    w.title = title_of(d.get(), children[i]);
    w.width = attributes.width;
    w.height = attributes.height;
    w.viewable = attributes.map_state == IsViewable;
    out.push_back(std::move(w));
  }
  if (children) XFree(children);
  return out;
}

std::vector<TopLevelWindow> viewable_windows(const std::string& display) {
  auto all = top_level_windows(display);
  std::erase_if(all, [](const TopLevelWindow& w) { return !w.viewable; });
  return all;
}

std::optional<Capture> capture_window(const std::string& display, unsigned long id) {
  DisplayPtr d = open_display(display);
  XWindowAttributes attributes{};
  // An unmapped window gives nullopt, as does one that no longer exists.
  if (!XGetWindowAttributes(d.get(), id, &attributes) || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  // The whole window from its origin; ZPixmap with AllPlanes gives packed pixel values for
  // XGetPixel.
  XImage* image = XGetImage(d.get(), id, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Capture c;
  c.width = attributes.width;
  c.height = attributes.height;
  c.pixels.reserve(static_cast<std::size_t>(c.width) * c.height);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      c.pixels.push_back(Rgb{channel(p, image->red_mask), channel(p, image->green_mask),
                             channel(p, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return c;
}

void request_close(const std::string& display, unsigned long id) {
  DisplayPtr d = open_display(display);
  XEvent event{};
  // A ClientMessage with format 32: data.l[0] names the protocol, data.l[1] carries the timestamp.
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // NoEventMask delivers the event to the client that created the window.
  XSendEvent(d.get(), id, False, NoEventMask, &event);
  // XSync flushes the request before the connection closes, so the message is really sent.
  XSync(d.get(), False);
}

std::string describe(const std::vector<TopLevelWindow>& windows) {
  std::string out;
  for (const auto& w : windows) {
    out += fmt::format("id {:#x}: \"{}\" {}x{}{}\n", w.id, w.title, w.width, w.height,
                       w.viewable ? " viewable" : "");
  }
  // A placeholder line keeps failure messages from showing nothing for an empty list.
  return out.empty() ? "(no windows)\n" : out;
}

}  // namespace harness
