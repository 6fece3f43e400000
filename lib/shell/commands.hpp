#pragma once
// Page command calls: where the calling page comes from, whether the grant
// admits the call, and which module answers it.

#include "deskview/commands.hpp"
#include "deskview/settings.hpp"

#include <string>
#include <vector>

namespace deskview {

// A page's command call, decoded from the bridge's message.
struct InvokeRequest {
  std::string window_label;
  std::string web_view_label;
  std::string page_url;  // address of the document that made the call
  std::string command;
  std::string args_json;  // the call's arguments as JSON text ("null" when absent)
};

// Answers one command call: ok with a JSON result, or an error text that the
// page's promise is rejected with.
struct InvokeReply {
  bool ok = false;
  std::string json;  // result as JSON text when ok, else the error as a JSON string
};

// What the decision reads of the running application.
struct CommandScope {
  const AppContext& context;
  const std::vector<std::string>& plugin_names;  // the application's plugins, also modules
};

// Decides and answers one command call; runs on the event-loop thread.
InvokeReply handle_invoke(const CommandScope& scope, const InvokeRequest& call);

}  // namespace deskview
