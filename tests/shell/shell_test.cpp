// Unit tests of the shell's pure parts: path cleaning, plugin names, script
// wrapping, labels, errors and the command-call decision.

#include "deskview/app.hpp"
#include "deskview/commands.hpp"
#include "deskview/error.hpp"
#include "deskview/paths.hpp"
#include "deskview/plugin.hpp"

#include "../../lib/shell/commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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

  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value(), exe_dir / "assets" / "tavro_build");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value(), exe_dir / "_up_" / "_up_" / "x");
  // Resolving does not look at the disk.
  EXPECT_FALSE(std::filesystem::exists(resolved.value() / "no-such-folder"));
  auto missing = resolve_resource_path(resolver, "assets/no-such-folder");
  ASSERT_TRUE(missing.ok());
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
    EXPECT_EQ(!plugin.ok(), c.reserved) << c.name;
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
  ASSERT_TRUE(plugin.ok());
  ASSERT_TRUE(plugin.value().init_script().has_value());
  EXPECT_EQ(plugin.value().init_script()->source, "window.__IS_TAVRO_DESKTOP__ = true;");
  EXPECT_TRUE(plugin.value().init_script()->all_frames);

  auto bare = plugin_build(plugin_builder_new("bare"));
  ASSERT_TRUE(bare.ok());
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
      {"http://deskview.localhost/index.html", true},
      {"https://deskview.localhost/", true},
      {"http://deskview.localhost:8080/", true},
      {"http://localhost:3123/", false},
      {"http://127.0.0.1:3123/", false},
      {"http://deskview.localhost.example.com/", false},
      {"http://evil.deskview.localhost/", false},
      {"ftp://deskview.localhost/", false},
      {"file:///tmp/page.html", false},
      {"http://asset.localhost/", false},  // no protocol is registered
  };
  for (const auto& c : cases) {
    auto origin = classify_origin(c.url, std::nullopt, {});
    ASSERT_TRUE(origin.has_value()) << c.url;
    EXPECT_EQ(origin->is_local(), c.local) << c.url;
    if (!c.local) {
      EXPECT_EQ(origin->remote_url()->str(), support::parse_url(c.url)->str());
    }
  }
  EXPECT_FALSE(classify_origin("not a url", std::nullopt, {}).has_value());

  // A configured front-end address is the base address: same scheme, host
  // and port count as local, another port does not.
  auto frontend = support::parse_url("http://localhost:5173/");
  EXPECT_TRUE(classify_origin("http://localhost:5173/x", *frontend, {})->is_local());
  EXPECT_FALSE(classify_origin("http://localhost:3123/", *frontend, {})->is_local());
  // A registered protocol's host under ".localhost".
  EXPECT_TRUE(classify_origin("http://asset.localhost/", std::nullopt, {"asset"})->is_local());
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
  const char* local = "http://deskview.localhost/index.html";
  const char* remote = "http://localhost:3123/";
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
    backend::InvokeRequest call{.window_label = "main",
                                .web_view_label = "main",
                                .page_url = c.page,
                                .command = c.command,
                                .args_json = "null"};
    const backend::InvokeReply reply = handle_invoke(CommandScope{context, plugins}, call);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " from " << c.page;
    EXPECT_EQ(reply.json, c.json) << c.command << " from " << c.page;
  }
}

TEST(HandleInvoke, CheckedAppCommandsGoThroughTheGrant) {
  const std::vector<std::string> plugins;
  AppContext context = context_granting("plugin:app|version", "main", /*check_app=*/true);
  backend::InvokeRequest call{.window_label = "main",
                              .web_view_label = "main",
                              .page_url = "http://deskview.localhost/",
                              .command = "greet",
                              .args_json = "null"};
  EXPECT_EQ(handle_invoke(CommandScope{context, plugins}, call).json,
            "\"Command greet not allowed by ACL\"");
}

TEST(HandleInvoke, WithoutAnAuthorityNothingIsGranted) {
  const std::vector<std::string> plugins;
  AppContext context;
  backend::InvokeRequest call{.window_label = "main",
                              .web_view_label = "main",
                              .page_url = "http://deskview.localhost/",
                              .command = "plugin:app|version",
                              .args_json = "null"};
  EXPECT_EQ(handle_invoke(CommandScope{context, plugins}, call).json,
            "\"Command plugin:app|version not allowed by ACL\"");
}

}  // namespace
}  // namespace deskview
