// The GTK backend's native windows, under a virtual display: what a window
// leaves behind when it closes.

#include "backend.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace deskview {
namespace {

TEST(NativeWindow, ClosingItLeavesNoHandlerOnWhatOutlivesIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
  ASSERT_TRUE(backend::init({}));
  bool closed = false;
  backend::NativeWindowRequest request;
  request.settings.label = "main";
  request.settings.visible = false;
  request.on_closed = [&](const std::string&) { closed = true; };
  request.on_message = [](const backend::PageMessage&) { return std::string(); };
  backend::create_window(std::move(request));

  GList* toplevels = gtk_window_list_toplevels();
  ASSERT_EQ(g_list_length(toplevels), 1u);
  GtkWidget* window = GTK_WIDGET(toplevels->data);
  g_list_free(toplevels);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  // The engine may hold the content manager past the window (a page's
  // message still on its way): so does this test.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_object_ref(content);

  gtk_widget_destroy(window);
  EXPECT_TRUE(closed);
  const guint message = g_signal_lookup("script-message-with-reply-received",
                                        WEBKIT_TYPE_USER_CONTENT_MANAGER);
  ASSERT_NE(message, 0u);
  EXPECT_EQ(g_signal_handler_find(content, G_SIGNAL_MATCH_ID, message, 0, nullptr, nullptr,
                                  nullptr),
            0u)
      << "a message arriving now would reach the freed window";
  g_object_unref(content);
  EXPECT_TRUE(backend::native_window_labels().empty());
}

}  // namespace
}  // namespace deskview
