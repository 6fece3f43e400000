// The GTK 3 + WebKitGTK backend: the GTK main loop on the thread that
// called init(), one GtkWindow with one WebKitWebView per shell window.

#include "../backend.hpp"
#include "../bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace deskview::backend {
namespace {

// Set by init() and cleared when gtk_main() returns in run(). post() and on_loop_thread() read it
// from any thread, which is why it is atomic.
std::atomic<bool> accepting{false};
// Recorded by init(), so on_loop_thread() compares against the thread that called init(), not the
// one that called run().
std::thread::id loop_thread;
// Written by quit() just before the loop is told to stop, and returned by run(). It stays 0 when
// quit() is never called.
int exit_code = 0;
AssetLookup asset_lookup;  // loop thread only

// One shell window: its GTK toplevel, the web view inside it, the settings it was built from and
// its two callbacks. It is owned by windows, and every signal handler gets a raw pointer to it
// that stays valid until on_destroy erases it.
struct NativeWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowSettings settings;
  std::function<void(const std::string&)> on_closed;
  std::function<std::string(const PageMessage&)> on_message;
  // Mirrored from window-state events rather than queried from GTK, so they reflect the last event
  // delivered. All three are false until the first event arrives.
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
};

// Loop thread only. Creation order is kept for get_all_windows.
std::vector<std::unique_ptr<NativeWindow>> windows;

// A linear scan by label that returns the first match, or null when no window has that label.
NativeWindow* find_window(const std::string& label) {
  for (auto& w : windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

// The idle callback behind post(). It runs the stored function once, and G_SOURCE_REMOVE makes the
// source one-shot, after which GLib calls drop_posted to free the heap copy.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The destroy notify that pairs with the new in post(). GLib calls it when the idle source is
// destroyed.
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Without a GPU device (a virtual display in a container) WebKit's DMA-BUF
// renderer gets no buffers and the page is never painted, although it runs.
// The shared-memory path works everywhere. A default only: a value the user
// set is left alone.
void prepare_environment() {
  // The last argument 0 tells setenv not to overwrite an existing value. init() calls this first,
  // before GTK and WebKit start.
  if (::access("/dev/dri", F_OK) != 0) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // Every flag is recomputed from the new state on each event, so leaving fullscreen clears
  // fullscreen on the next event. Returning FALSE lets other handlers see the event.
  w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // The view and its content manager may outlive this record (the engine
  // holds references of its own, and a page's message can still be in
  // flight): nothing may reach the record once it is freed.
  g_signal_handlers_disconnect_by_data(w->window, w);
  // Disconnects every instance this record was attached to as user data: the window, the view and
  // the content manager.
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  // The label is copied and the callback moved out before erase_if frees the record, because w
  // dangles after that. on_closed runs last, once the window is already gone from windows.
  std::string label = w->label;
  auto on_closed = std::move(w->on_closed);
  std::erase_if(windows, [w](const auto& p) { return p.get() == w; });
  if (on_closed) on_closed(label);
}

// The page asked to close its window (window.close()).
void on_view_close(WebKitWebView*, gpointer data) {
  // Destroying the toplevel fires on_destroy, which does the bookkeeping for this window.
  gtk_widget_destroy(static_cast<NativeWindow*>(data)->window);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // Only Ctrl combinations are handled. Any other key returns FALSE and goes on to the page.
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  const double zoom = webkit_web_view_get_zoom_level(w->view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      // Zoom moves in multiplicative steps: from 1.0, one plus gives 1.1 and a second gives 1.21.
      // A minus divides by 1.1, so plus then minus returns to about 1.0. TRUE keeps the key from
      // the page.
      webkit_web_view_set_zoom_level(w->view, zoom * 1.1);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(w->view, zoom / 1.1);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(w->view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

bool carries_files(GdkDragContext* context) {
  // Each offered target is an atom, and the drag counts as files when any target is named
  // text/uri-list. gdk_atom_name returns a copy, which is freed on every round.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool files = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (files) return true;
  }
  return false;
}

// With the shell's own file-drop handling on, dragged files stop at the
// shell: the page neither sees them nor navigates to them.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  // A drag that is not files returns FALSE, so the view handles it as usual, for example dragged
  // text.
  if (!carries_files(context)) return FALSE;
  // Accepts the drag as a copy so the pointer shows that it may be dropped.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!carries_files(context)) return FALSE;
  // Finishes the drop as unsuccessful and without deleting the source data, so nothing is
  // transferred. TRUE keeps WebKit from acting on the drop.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // The window label and the web-view label are both the window's own label, because each window
  // holds one view. A value that is not a string leaves the text empty.
  PageMessage message{w->label, w->label, {}};
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message.text = text;
    g_free(text);
  }
  // The handler answers synchronously on the loop thread. The answer goes back to the page as a
  // string value made in the calling script's JavaScript context.
  const std::string answer = w->on_message(message);
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

void add_script(WebKitUserContentManager* manager, const char* source, bool all_frames,
                const char* world = nullptr) {
  // A script is injected either into all frames or into the top frame only. Every script is
  // injected at document start.
  const auto frames =
      all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  // With a world name the script runs in that separate script world, apart from the page's own
  // scripts; otherwise it runs in the page's world. The manager keeps its own reference, so this
  // one is dropped once the script is added.
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               world, nullptr, nullptr)
            : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                     nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void set_icon(GtkWindow* window, const Icon& icon) {
  // Four bytes per RGBA pixel, computed in size_t; a 32×32 icon needs 4096 bytes. A zero side or a
  // size mismatch leaves the window icon unchanged.
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Has alpha, 8 bits per sample and a row stride of width*4, so the rows carry no padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

void apply_window_settings(NativeWindow& w) {
  const WindowSettings& s = w.settings;
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(s.width), static_cast<int>(s.height));
  gtk_window_set_resizable(win, s.resizable);
  if (!s.resizable) {
    // A window that cannot be resized takes its content's size request.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(s.width),
                                static_cast<int>(s.height));
  }
  GdkGeometry hints{};
  int mask = 0;
  // A bound is set when either side is given. A missing minimum becomes 0, and a missing maximum
  // becomes G_MAXINT16, so max_width 800 alone caps only the width.
  if (s.min_width || s.min_height) {
    hints.min_width = static_cast<int>(s.min_width.value_or(0));
    hints.min_height = static_cast<int>(s.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_width || s.max_height) {
    hints.max_width = static_cast<int>(s.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(s.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  // Hints are applied only when at least one bound is configured, so by default GTK's own limits
  // stay in force.
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_decorated(win, s.decorations);
  gtk_window_set_deletable(win, s.closable);
  gtk_window_set_focus_on_map(win, s.focus);
  gtk_window_set_accept_focus(win, s.focusable);
  gtk_window_set_keep_above(win, s.always_on_top);
  gtk_window_set_keep_below(win, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
  if (s.visible_on_all_workspaces) gtk_window_stick(win);
  // An explicit position needs both x and y. With only one of them, the code falls through to
  // centering when center is set.
  if (s.x && s.y) {
    gtk_window_move(win, static_cast<int>(*s.x), static_cast<int>(*s.y));
  } else if (s.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (s.parent) {
    // The parent is looked up among existing windows only. An unknown label leaves the window
    // without a transient parent.
    if (NativeWindow* parent = find_window(*s.parent)) {
      gtk_window_set_transient_for(win, GTK_WINDOW(parent->window));
    }
  }
  if (s.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w.window);
    // Transparency needs an RGBA visual from the screen. When the screen has none, the window
    // stays opaque.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(w.window, visual);
      gtk_widget_set_app_paintable(w.window, TRUE);
    }
  }
  if (s.fullscreen) gtk_window_fullscreen(win);
  if (s.maximized) gtk_window_maximize(win);
}

void apply_web_view_settings(NativeWindow& w) {
  const WindowSettings& s = w.settings;
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  // Developer tools stay off unless they are set explicitly.
  webkit_settings_set_enable_developer_extras(settings, s.devtools.value_or(false));
  webkit_settings_set_enable_javascript(settings, !s.javascript_disabled);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());
  // An explicit background colour wins over transparent. Each 0–255 channel is scaled to 0–1, so
  // 128 gives about 0.502.
  if (s.background_color) {
    const Color& c = *s.background_color;
    const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(w.view, &rgba);
  } else if (s.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
}

// Every request of the asset origin's scheme: answered from the asset
// table, and 404 for any path it does not hold.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::vector<std::uint8_t>> bytes;
  // Without a lookup every request gets a 404. A null path is looked up as the empty string.
  if (asset_lookup) bytes = asset_lookup(path ? path : "");
  GInputStream* stream = nullptr;
  gint64 length = 0;
  gchar* type = nullptr;
  if (bytes) {
    gboolean uncertain = FALSE;
    // The MIME type is guessed from both the path and the bytes. When no MIME type results, the
    // response falls back to application/octet-stream.
    gchar* guessed = g_content_type_guess(path, bytes->data(), bytes->size(), &uncertain);
    type = g_content_type_get_mime_type(guessed);
    g_free(guessed);
    length = static_cast<gint64>(bytes->size());
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
  } else {
    // A 404 answers with an empty body of length 0.
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  if (bytes) {
    webkit_uri_scheme_response_set_content_type(response, type ? type : "application/octet-stream");
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  // After finishing the request, this function drops its references to the response and the
  // stream. g_free accepts a null type.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(type);
}

}  // namespace

Result<void> init(AssetLookup assets) {
  prepare_environment();
  // Without a display GTK cannot start. In that case accepting stays false, so post() refuses any
  // work.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error::event_loop("cannot open the display (is DISPLAY set?)");
  }
  asset_lookup = std::move(assets);
  // Registered before any view exists: the engine takes a scheme only then.
  static const std::string scheme(ASSET_ORIGIN_SCHEME);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), scheme.c_str(),
                                         on_asset_request, nullptr, nullptr);
  loop_thread = std::this_thread::get_id();
  // Set last: only from this point can post() queue work and on_loop_thread() return true.
  accepting = true;
  return {};
}

int run(std::function<void()> on_ready) {
  // on_ready is queued as an idle callback before the loop starts, so it runs on the loop's first
  // pass.
  post(std::move(on_ready));
  gtk_main();
  // Once the loop has ended, post() refuses new work.
  accepting = false;
  return exit_code;
}

void quit(int code) {
  // The code is stored before the loop stops so that run() can return it.
  exit_code = code;
  gtk_main_quit();
}

bool post(std::function<void()> fn) {
  if (!accepting) return false;
  // GLib owns the heap copy until drop_posted frees it. g_idle_add_full may be called from any
  // thread, which lets other threads hand work to the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  drop_posted);
  return true;
}

// False before init() and after run() returns, even when called on the loop's own thread.
bool on_loop_thread() { return accepting && std::this_thread::get_id() == loop_thread; }

void create_window(NativeWindowRequest request) {
  // The &w pointer handed to the signal handlers stays valid after the move into windows, because
  // the unique_ptr keeps the object's address.
  auto owned = std::make_unique<NativeWindow>();
  NativeWindow& w = *owned;
  w.label = request.settings.label;
  w.settings = std::move(request.settings);
  w.on_closed = std::move(request.on_closed);
  w.on_message = std::move(request.on_message);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The scripts are added in this order: the isolated bridge script in bridge::WORLD, the page
  // bridge script, then the application's init scripts.
  add_script(content, bridge::isolated_script(), true, bridge::WORLD);
  add_script(content, bridge::page_script(), true);
  for (const InitScript& script : request.init_scripts) {
    add_script(content, script.source.c_str(), script.all_frames);
  }
  // The handler lives in bridge::WORLD, so only scripts in that world can post to it. The signal
  // detail "deskview" must equal the name passed as bridge::HANDLER, or no message reaches
  // on_script_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::HANDLER,
                                                                         bridge::WORLD);
  g_signal_connect(content, "script-message-with-reply-received::deskview",
                   G_CALLBACK(on_script_message), &w);

  // is-ephemeral keeps the web view's site data out of persistent storage when incognito is set.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                        "is-ephemeral", w.settings.incognito ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(content);  // the view holds it

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  // The window settings are applied before the view settings. The parent lookup runs while this
  // window is not yet in windows.
  apply_window_settings(w);
  apply_web_view_settings(w);
  if (request.icon) set_icon(GTK_WINDOW(w.window), *request.icon);

  // Every handler gets &w, and on_destroy disconnects them all before the record is freed.
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), &w);
  // The zoom keys and drop handlers are connected only when enabled; otherwise those keys and
  // drags go to the page.
  if (w.settings.zoom_hotkeys_enabled) {
    g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key_press), &w);
  }
  if (w.settings.drag_drop_enabled) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  }

  // Loading starts before the window is shown. Without load_url the view stays blank.
  if (request.load_url) webkit_web_view_load_uri(w.view, request.load_url->c_str());

  // From here the window is listed and can be named as the parent of a window created later.
  windows.push_back(std::move(owned));
  // The view is always shown, but the toplevel only when visible is set, so a hidden window
  // already has its child ready.
  gtk_widget_show(GTK_WIDGET(w.view));
  if (w.settings.visible) {
    if (w.settings.focus) {
      // gtk_window_present shows and raises the window. Focus then goes to the view, so keys reach
      // the page.
      gtk_window_present(GTK_WINDOW(w.window));
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    } else {
      gtk_widget_show(w.window);
    }
  }
}

std::optional<WindowState> window_state(const std::string& label) {
  NativeWindow* w = find_window(label);
  if (!w) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(w->window);
  WindowState s;
  // The title is empty when GTK has none.
  s.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  const int scale = gtk_widget_get_scale_factor(w->window);
  s.scale_factor = scale;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(win, &x, &y);
  gtk_window_get_size(win, &width, &height);
  // GTK reports logical pixels, which are multiplied by the scale factor; a width of 800 at scale
  // 2 gives 1600. Inner and outer start out equal, and the frame extents replace the outer values
  // once the window is realized.
  s.inner_x = s.outer_x = x * scale;
  s.inner_y = s.outer_y = y * scale;
  s.inner_width = width * scale;
  s.inner_height = height * scale;
  s.outer_width = s.inner_width;
  s.outer_height = s.inner_height;
  // A window that was never realized has no GdkWindow, so its outer values stay equal to the inner
  // ones.
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    s.outer_x = frame.x * scale;
    s.outer_y = frame.y * scale;
    s.outer_width = frame.width * scale;
    s.outer_height = frame.height * scale;
  }
  s.fullscreen = w->fullscreen;
  s.minimized = w->minimized;
  s.maximized = w->maximized;
  s.focused = gtk_window_is_active(win);
  s.decorated = gtk_window_get_decorated(win);
  s.resizable = gtk_window_get_resizable(win);
  // maximizable, minimizable and always_on_top come from the settings the window was built with,
  // not from GTK.
  s.maximizable = w->settings.maximizable;
  s.minimizable = w->settings.minimizable;
  s.closable = gtk_window_get_deletable(win);
  s.visible = gtk_widget_get_visible(w->window);
  s.enabled = gtk_widget_get_sensitive(w->window);
  s.always_on_top = w->settings.always_on_top;
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  // A theme set in the settings wins. Otherwise the value is GTK's global dark-theme preference,
  // which is the same for every window.
  s.dark_theme = w->settings.theme ? *w->settings.theme == Theme::Dark : dark;
  return s;
}

std::vector<std::string> native_window_labels() {
  std::vector<std::string> out;
  // Labels come out in creation order, because windows keeps that order.
  for (const auto& w : windows) out.push_back(w->label);
  return out;
}

}  // namespace deskview::backend
