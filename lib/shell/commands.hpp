#pragma once
// Page command calls: where the calling page comes from, whether the grant
// admits the call, and which module answers it.

#include "backend.hpp"
#include "deskview/commands.hpp"
#include "deskview/settings.hpp"

#include <string>
#include <vector>

namespace deskview {

// What the decision reads of the running application.
struct CommandScope {
  const AppContext& context;
  const std::vector<std::string>& plugin_names;  // the application's plugins, also modules
};

// Decides and answers one command call; runs on the event-loop thread.
backend::InvokeReply handle_invoke(const CommandScope& scope, const backend::InvokeRequest& call);

}  // namespace deskview
