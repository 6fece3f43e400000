// Unit tests of the shell's pure parts: path cleaning, plugin names, script
// wrapping, labels, errors and the command-call decision.

#include "deskview/app.hpp"
#include "deskview/commands.hpp"
#include "deskview/error.hpp"
#include "deskview/paths.hpp"
#include "deskview/plugin.hpp"
#include "deskview/task.hpp"
#include "runtime/fatal.hpp"

#include "../../lib/shell/bridge.hpp"
#include "../../lib/shell/commands.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace deskview {
namespace {

struct PathCase {
  const char* input;
  const char* cleaned;
};

TEST(CleanRelativePath, KeepsEveryResultInsideTheBase) {
  const PathCase cases[] = {
      {"assets/tavro_build", "assets/tavro_build"},
      {"assets/./tavro_build", "assets/tavro_build"},
      {"./assets", "assets"},
      {"..", "_up_"},
      {"../../etc/passwd", "_up_/_up_/etc/passwd"},
      {"a/../b", "a/_up_/b"},
      {"/etc/passwd", "_root_/etc/passwd"},
      {"//etc", "_root_/etc"},
      {"a//b/", "a/b"},
      {"...", "..."},
      {".hidden/..x", ".hidden/..x"},
      {"a\\..\\b", "a\\..\\b"},  // a backslash is part of a name here
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_relative_path(c.input), std::filesystem::path(c.cleaned)) << c.input;
  }
}

TEST(ResolveResourcePath, JoinsToTheExecutablesFolderWhateverTheWorkingDirectory) {
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path("/");
  const PathResolver resolver;
  auto resolved = resolve_resource_path(resolver, "assets/tavro_build");
  auto escaped = resolve_resource_path(resolver, "../../x");
  std::filesystem::current_path(old_cwd);

  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved.value(), exe_dir / "assets" / "tavro_build");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped.value(), exe_dir / "_up_" / "_up_" / "x");
  // Resolving does not look at the disk.
  EXPECT_FALSE(std::filesystem::exists(resolved.value() / "no-such-folder"));
  auto missing = resolve_resource_path(resolver, "assets/no-such-folder");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing.value(), exe_dir / "assets" / "no-such-folder");
}

TEST(PluginBuild, RefusesTheShellsReservedNames) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {
      {"core", true},     {"deskview", true},  {"desktop-flag", false},
      {"Core", false},    {"core:app", false}, {"core ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto plugin = plugin_build(plugin_builder_new(c.name).js_init_script("x;", true));
    EXPECT_EQ(!plugin.has_value(), c.reserved) << c.name;
    if (c.reserved) {
      EXPECT_EQ(plugin.error().kind(), ErrorKind::ReservedName);
      EXPECT_EQ(plugin.error().diagnostic(), std::string("ReservedName(\"") + c.name + "\")");
      EXPECT_NE(plugin.error().text().find(c.name), std::string::npos);
    } else {
      EXPECT_EQ(plugin.value().name(), c.name);
    }
  }
}

TEST(PluginBuild, KeepsTheScriptAndItsFlag) {
  auto plugin = plugin_build(
      plugin_builder_new("desktop-flag").js_init_script("window.__IS_TAVRO_DESKTOP__ = true;", true));
  ASSERT_TRUE(plugin.has_value());
  ASSERT_TRUE(plugin.value().init_script().has_value());
  EXPECT_EQ(plugin.value().init_script()->source, "window.__IS_TAVRO_DESKTOP__ = true;");
  EXPECT_TRUE(plugin.value().init_script()->all_frames);

  auto bare = plugin_build(plugin_builder_new("bare"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare.value().init_script().has_value());
}

TEST(WrapInitScript, WrapsInAFunctionCalledAtOnce) {
  EXPECT_EQ(wrap_init_script("window.__IS_TAVRO_DESKTOP__ = true;"),
            "(function () { window.__IS_TAVRO_DESKTOP__ = true; })();");
  EXPECT_EQ(wrap_init_script(""), "(function () {  })();");
  // A script ending in a line comment must not swallow the closing part.
  EXPECT_EQ(wrap_init_script("a();\n// done\n"), "(function () { a();\n// done\n })();");
}

TEST(IsValidLabel, AllowsLettersDigitsAndFourMarks) {
  struct Case {
    const char* label;
    bool valid;
  };
  const Case cases[] = {
      {"main", true},       {"Main-2", true},   {"a/b:c_d", true}, {"0", true},
      {"", false},          {"main ", false},   {"a.b", false},    {"a b", false},
      {"über", false},      {"a\nb", false},    {"a?b", false},    {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_label(c.label), c.valid) << c.label;
}

TEST(ShellError, DisplayTextsAndDiagnosticForms) {
  struct Case {
    Error error;
    const char* text;
    const char* diagnostic;
  };
  const Case cases[] = {
      {Error::webview_label_exists("main"), "a webview with label `main` already exists",
       "WebviewLabelAlreadyExists(\"main\")"},
      {Error::window_label_exists("main"), "a window with label `main` already exists",
       "WindowLabelAlreadyExists(\"main\")"},
      {Error::failed_to_send_message(), "runtime error: failed to send message to the webview",
       "FailedToSendMessage"},
      {Error::window_not_found(), "window not found", "WindowNotFound"},
      {Error::reserved_name("a\"b"), "plugin name `a\"b` is reserved by the shell",
       "ReservedName(\"a\\\"b\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(ShellError, ReadingTheValueOfAFailedResultIsAFatalErrorNamingIt) {
  const Result<int> failed = Error::window_label_exists("main");
  testing::internal::CaptureStderr();
  std::string message;
  try {
    (void)failed.value();
  } catch (const runtime::FatalError& e) {
    message = e.message();
  }
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "a required result is an error: WindowLabelAlreadyExists(\"main\")");
  EXPECT_NE(report.find(message), std::string::npos) << report;
}

TEST(SplitCommand, ModuleAndApplicationForms) {
  struct Case {
    const char* text;
    bool is_module;
    const char* module;
    const char* command;
  };
  const Case cases[] = {
      {"plugin:window|title", true, "window", "title"},
      {"plugin:shell|open", true, "shell", "open"},
      {"plugin:window", true, "window", ""},
      {"plugin:|x", true, "", "x"},
      {"plugin:a|b|c", true, "a", "b"},
      {"greet", false, "", ""},
      {"Plugin:window|title", false, "", ""},
  };
  for (const auto& c : cases) {
    const CommandForm form = split_command(c.text);
    EXPECT_EQ(form.is_module, c.is_module) << c.text;
    EXPECT_EQ(form.module, c.module) << c.text;
    EXPECT_EQ(form.command, c.command) << c.text;
  }
}

TEST(ClassifyOrigin, OnlyTheShellsOwnOriginIsLocal) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      // The scheme registered with the web engine: nothing else answers it.
      {"deskview://localhost/index.html", true},
      {"deskview://localhost", true},
      {"DESKVIEW://LocalHost/x", true},
      {"deskview://localhost:8080/", true},
      // The engine sends every name under ".localhost" to the loopback
      // interface, where this program's own server or any other program
      // answers: such a page is remote, whatever its port and scheme.
      {"http://deskview.localhost/index.html", false},
      {"https://deskview.localhost/", false},
      {"http://deskview.localhost:8080/", false},
      {"http://localhost:3123/", false},
      {"http://127.0.0.1:3123/", false},
      {"http://localhost/", false},
      {"deskview://example.com/", false},
      {"deskview://evil.localhost/", false},
      {"http://deskview.localhost.example.com/", false},
      {"ftp://deskview.localhost/", false},
      {"file:///tmp/page.html", false},
      {"http://asset.localhost/", false},  // no protocol is registered
  };
  for (const auto& c : cases) {
    auto origin = classify_origin(c.url, std::nullopt, {});
    ASSERT_TRUE(origin.has_value()) << c.url;
    ASSERT_EQ(origin->is_local(), c.local) << c.url;
    if (!c.local) {
      EXPECT_EQ(origin->remote_url()->str(), support::parse_url(c.url)->str());
    }
  }
  EXPECT_FALSE(classify_origin("not a url", std::nullopt, {}).has_value());
}

TEST(ClassifyOrigin, AFrontEndAddressAndRegisteredProtocolsAddLocalAddresses) {
  struct Case {
    const char* url;
    const char* frontend;  // null: none configured
    std::vector<std::string> protocols;
    bool local;
  };
  const Case cases[] = {
      // A configured front-end address is the base address: same scheme,
      // host and port count as local, another port or scheme does not.
      {"http://localhost:5173/x", "http://localhost:5173/", {}, true},
      {"http://localhost:3123/", "http://localhost:5173/", {}, false},
      {"https://localhost:5173/", "http://localhost:5173/", {}, false},
      // The asset origin stays local beside a front-end address.
      {"deskview://localhost/", "http://localhost:5173/", {}, true},
      // A registered protocol's host under ".localhost", in the asset
      // origin's scheme only: over http the name reaches the network.
      {"deskview://asset.localhost/", nullptr, {"asset"}, true},
      {"http://asset.localhost/", nullptr, {"asset"}, false},
      {"deskview://other.localhost/", nullptr, {"asset"}, false},
  };
  for (const auto& c : cases) {
    std::optional<support::Url> frontend;
    if (c.frontend) frontend = *support::parse_url(c.frontend);
    auto origin = classify_origin(c.url, frontend, c.protocols);
    ASSERT_TRUE(origin.has_value()) << c.url;
    EXPECT_EQ(origin->is_local(), c.local) << c.url;
  }
}

// An authority that grants exactly one command to one window, for local
// pages only, the way a compiled-in grant would.
class OneGrant : public CommandAuthority {
 public:
  OneGrant(std::string command, std::string window, bool check_app = false)
      : command_(std::move(command)), window_(std::move(window)), check_app_(check_app) {}
  bool resolve(std::string_view command, std::string_view window_label, std::string_view,
               const Origin& origin) const override {
    return origin.is_local() && command == command_ && window_label == window_;
  }
  bool check_app_commands() const override { return check_app_; }

 private:
  std::string command_, window_;
  bool check_app_;
};

AppContext context_granting(const std::string& command, const std::string& window,
                            bool check_app = false) {
  AppContext context;
  context.settings.identifier = "com.example.app";
  context.package_info.name = "Example";
  context.package_info.version = *support::parse_version("1.2.3");
  context.authority = std::make_unique<OneGrant>(command, window, check_app);
  return context;
}

TEST(HandleInvoke, DecidesEveryCallByOriginGrantAndModule) {
  struct Case {
    const char* grant;
    const char* window;
    const char* page;
    const char* command;
    bool ok;
    const char* json;
  };
  const char* local = "deskview://localhost/index.html";
  const char* remote = "http://localhost:3123/";
  const char* loopback_name = "http://deskview.localhost:3123/";
  const Case cases[] = {
      // Granted and answered by a core module.
      {"plugin:app|version", "main", local, "plugin:app|version", true, "\"1.2.3\""},
      {"plugin:app|identifier", "main", local, "plugin:app|identifier", true,
       "\"com.example.app\""},
      // Remote pages are refused whatever the window.
      {"plugin:app|version", "main", remote, "plugin:app|version", false,
       "\"Command plugin:app|version not allowed by ACL\""},
      {"plugin:window|title", "main", remote, "greet", false,
       "\"Command greet not allowed by ACL\""},
      // The shell's name under ".localhost" is an ordinary remote address.
      {"plugin:app|version", "main", loopback_name, "plugin:app|version", false,
       "\"Command plugin:app|version not allowed by ACL\""},
      {"none", "main", loopback_name, "greet", false, "\"Command greet not allowed by ACL\""},
      // Another window label, or a command outside the grant.
      {"plugin:app|version", "main", local, "plugin:app|name", false,
       "\"Command plugin:app|name not allowed by ACL\""},
      {"plugin:app|version", "Main", local, "plugin:app|version", false,
       "\"Command plugin:app|version not allowed by ACL\""},
      // Granted, but no module of that name: the configuration may grant
      // commands of a plugin the program never registers.
      {"plugin:shell|open", "main", local, "plugin:shell|open", false,
       "\"plugin shell not found\""},
      // Granted, the module exists but does not take the command.
      {"plugin:window|close", "main", local, "plugin:window|close", false,
       "\"Command close not found\""},
      {"plugin:tray|new", "main", local, "plugin:tray|new", false, "\"Command new not found\""},
      // A local application command passes the lookup while app commands
      // are not checked; no handler takes it.
      {"none", "main", local, "greet", false, "\"Command greet not found\""},
  };
  const std::vector<std::string> plugins = {"desktop-flag"};
  for (const auto& c : cases) {
    AppContext context = context_granting(c.grant, c.window);
    InvokeRequest call{.window_label = "main",
                                .web_view_label = "main",
                                .page_url = c.page,
                                .command = c.command,
                                .args_json = "null"};
    const InvokeReply reply = handle_invoke(CommandScope{context, plugins}, call);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " from " << c.page;
    EXPECT_EQ(reply.json, c.json) << c.command << " from " << c.page;
  }
}

TEST(HandleInvoke, CheckedAppCommandsGoThroughTheGrant) {
  const std::vector<std::string> plugins;
  AppContext context = context_granting("plugin:app|version", "main", /*check_app=*/true);
  InvokeRequest call{.window_label = "main",
                              .web_view_label = "main",
                              .page_url = "deskview://localhost/",
                              .command = "greet",
                              .args_json = "null"};
  EXPECT_EQ(handle_invoke(CommandScope{context, plugins}, call).json,
            "\"Command greet not allowed by ACL\"");
}

TEST(HandleInvoke, WithoutAnAuthorityNothingIsGranted) {
  const std::vector<std::string> plugins;
  AppContext context;
  InvokeRequest call{.window_label = "main",
                              .web_view_label = "main",
                              .page_url = "deskview://localhost/",
                              .command = "plugin:app|version",
                              .args_json = "null"};
  EXPECT_EQ(handle_invoke(CommandScope{context, plugins}, call).json,
            "\"Command plugin:app|version not allowed by ACL\"");
}

// What the page's isolated half sends and reads back.
TEST(PageBridge, AMessageThatIsNoCallIsAnsweredAsAnInvalidCall) {
  const std::vector<std::string> plugins;
  AppContext context = context_granting("plugin:app|version", "main");
  for (const char* message : {"", "not json", "[1,2]", "\"text\"", "null", "42", "{\"url\":"}) {
    EXPECT_EQ(bridge::answer(CommandScope{context, plugins}, message, "main", "main"),
              R"({"ok":false,"value":"invalid command call"})")
        << message;
  }
}

TEST(PageBridge, DecodesTheCallAndReadsFieldsOfTheWrongTypeAsEmpty) {
  struct Case {
    const char* message;
    const char* url;
    const char* command;
    const char* args_json;
  };
  const Case cases[] = {
      {R"({"url":"deskview://localhost/","command":"plugin:window|title","args":{"label":"x"}})",
       "deskview://localhost/", "plugin:window|title", R"({"label":"x"})"},
      {R"({"url":"http://localhost:3123/a","command":"greet"})", "http://localhost:3123/a",
       "greet", "null"},
      {R"({"url":"http://localhost:3123/","command":"greet","args":null})",
       "http://localhost:3123/", "greet", "null"},
      {R"({"url":5,"command":["plugin:app|version"],"args":[1,"two"]})", "", "", R"([1,"two"])"},
      {R"({})", "", "", "null"},
  };
  for (const auto& c : cases) {
    const auto call = bridge::decode_call(c.message, "win", "view");
    ASSERT_TRUE(call.has_value()) << c.message;
    EXPECT_EQ(call->window_label, "win");
    EXPECT_EQ(call->web_view_label, "view");
    EXPECT_EQ(call->page_url, c.url) << c.message;
    EXPECT_EQ(call->command, c.command) << c.message;
    EXPECT_EQ(call->args_json, c.args_json) << c.message;
  }
}

TEST(PageBridge, RepliesWithTheDecisionInTheReplyFormat) {
  struct Case {
    const char* message;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"url":"deskview://localhost/","command":"plugin:app|version","args":null})",
       R"({"ok":true,"value":"1.2.3"})"},
      // The address in the message decides the origin.
      {R"({"url":"http://localhost:3123/","command":"plugin:app|version"})",
       R"({"ok":false,"value":"Command plugin:app|version not allowed by ACL"})"},
      // An error text that holds quotes and a backslash stays one JSON string.
      {R"({"url":"http://localhost:3123/","command":"say \"hi\\\""})",
       R"({"ok":false,"value":"Command say \"hi\\\" not allowed by ACL"})"},
  };
  const std::vector<std::string> plugins;
  AppContext context = context_granting("plugin:app|version", "main");
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::answer(CommandScope{context, plugins}, c.message, "main", "main"), c.reply)
        << c.message;
  }
}

TEST(PageBridge, BothHalvesAreEmbedded) {
  // The page's half defines the call; only the isolated half names the
  // native handler, and in the world the backend registers it for.
  const std::string page = bridge::page_script();
  const std::string isolated = bridge::isolated_script();
  EXPECT_NE(page.find("Object.defineProperty(window, 'deskview'"), std::string::npos);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
  EXPECT_NE(isolated.find(std::string("messageHandlers.") + bridge::HANDLER), std::string::npos);
}

// The highest descriptor number open in this process.
int highest_open_descriptor() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

TEST(ShellRuntime, AFailureToBuildItIsAFatalErrorWithTheRequiredResultMessage) {
  // Each worker needs descriptors of its own (Asio's reactor and its
  // wake-up), all made before any worker starts; with no number free above
  // the ones in use (the process may have inherited a high one), far more
  // workers than free numbers make building fail inside Asio, whose error
  // is not a std::system_error.
  ::setenv("TAVRO_WORKER_THREADS", "100000", 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  testing::internal::CaptureStderr();
  rlimit tiny = saved;
  tiny.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tiny), 0);
  std::string message;
  bool fatal = false;
  try {
    (void)shell_runtime();
  } catch (const runtime::FatalError& e) {
    fatal = true;
    message = e.message();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "an exception of another type";
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::unsetenv("TAVRO_WORKER_THREADS");
  const std::string report = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fatal) << "building the runtime did not end in a fatal error: " << message << "\n"
                     << report;
  EXPECT_TRUE(message.starts_with("a required result is an error: ")) << message;
  EXPECT_NE(message.find("Too many open files"), std::string::npos) << message;
  // Reported once, where it was raised.
  EXPECT_NE(report.find(message), std::string::npos) << report;
  EXPECT_EQ(report.find(message), report.rfind(message)) << report;
}

}  // namespace
}  // namespace deskview
