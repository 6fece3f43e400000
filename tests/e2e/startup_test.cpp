// Starting the executable: the start line, folders that are missing, a port
// that is taken, server settings from outside that must not move the
// listener, and where the executable looks for its folders.

#include "e2e.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using harness::ProcessOptions;
using harness::TempDir;
using harness::TempInstall;
namespace fs = std::filesystem;

// Long enough for a start line that should not come to have come.
constexpr auto SETTLE = std::chrono::milliseconds(500);

TEST(Startup, OneStartLineOnStdoutAndOnlyOnceTheListenerIsBound) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "tavro index");
  auto server = harness::start_server(in);
  // start_server returns the moment the line is read: the port must already
  // accept connections then.
  EXPECT_TRUE(harness::can_connect(server.port));
  EXPECT_EQ(harness::get(server.port, "/").body, "tavro index");
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(server.process->count_lines(Stream::out, harness::is_start_line), 1u)
      << server.process->text(Stream::out);
  EXPECT_EQ(server.process->text(Stream::err).find("Server started"), std::string::npos);
  EXPECT_TRUE(server.process->running());
}

TEST(Startup, TheStartLineFollowsTheLaunchSummary) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "tavro index");
  auto server = harness::start_server(in);
  const std::vector<std::string> lines = server.process->lines(Stream::out);
  const auto at = [&](auto pred) {
    return std::find_if(lines.begin(), lines.end(), pred) - lines.begin();
  };
  const auto start = at([](const std::string& l) { return harness::is_start_line(l); });
  ASSERT_LT(start, static_cast<std::ptrdiff_t>(lines.size()));
  for (const char* summary : {"Configuration (profile ", "  port: ", "Routes:", "Serving on http://"}) {
    SCOPED_TRACE(summary);
    const auto where = at([&](const std::string& l) { return l.starts_with(summary); });
    ASSERT_LT(where, static_cast<std::ptrdiff_t>(lines.size())) << server.process->text(Stream::out);
    EXPECT_LT(where, start) << server.process->text(Stream::out);
  }
  // The route lines too: the summary's last line comes before it.
  const auto last_route = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
    return l.starts_with("  GET ");
  });
  ASSERT_NE(last_route, lines.rend());
  EXPECT_LT(lines.rend() - last_route - 1, start);
}

TEST(Startup, AMissingFolderEndsTheServerBeforeAnythingIsBound) {
  struct Case {
    const char* what;
    std::vector<std::string> removed;
    std::vector<std::string> made_files;
    std::string named;
    std::vector<std::string> never_named;
  };
  const Case cases[] = {
      {"scratch deleted", {"scratch_build"}, {}, "scratch_build", {}},
      {"two deleted: only the first is named",
       {"scratch_build", "vexarunes_build"}, {}, "scratch_build", {"vexarunes_build"}},
      {"a plain file instead of a folder", {"cobaltrine_build"}, {"cobaltrine_build"},
       "cobaltrine_build", {"vexarunes_build"}},
      {"the main folder deleted", {"tavro_build"}, {}, "tavro_build",
       {"micropython_build", "scratch_build"}},
      {"all five deleted",
       {"tavro_build", "micropython_build", "scratch_build", "cobaltrine_build", "vexarunes_build"},
       {}, "tavro_build", {"micropython_build"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall in;
    in.write("assets/tavro_build/index.html", "tavro index");
    for (const auto& f : c.removed) in.remove("assets/" + f);
    for (const auto& f : c.made_files) in.write("assets/" + f, "not a folder");

    const auto port = harness::free_port();
    auto p = harness::start(in, ProcessOptions{.env = {{"PORT", std::to_string(port)}}});
    ASSERT_TRUE(p->wait_for_text(Stream::err, "invalid directory: refusing to continue"))
        << p->transcript();
    std::this_thread::sleep_for(SETTLE);

    const std::string out = p->text(Stream::out);
    const std::string named = (fs::canonical(in.path()) / "assets" / c.named).string();
    const auto named_at = out.find(named);
    const auto warning_at = out.find("Aborting early to prevent inevitable handler error.");
    EXPECT_NE(named_at, std::string::npos) << "the log names the folder\n" << p->transcript();
    EXPECT_NE(warning_at, std::string::npos) << p->transcript();
    EXPECT_LT(named_at, warning_at);
    for (const auto& f : c.never_named) {
      EXPECT_EQ(out.find(f), std::string::npos) << f << " named\n" << p->transcript();
    }
    EXPECT_EQ(p->count_lines(Stream::out, harness::is_start_line), 0u) << p->transcript();
    EXPECT_FALSE(harness::can_connect(port)) << "nothing may serve, not even the folders before";
    EXPECT_TRUE(p->running()) << "the failure ends the server task, not the process";
  }
}

TEST(Startup, APortHeldByAnotherProgramEndsTheServerWithoutAStartLine) {
  for (const char* holder_address : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(std::string("held on ") + holder_address);
    TempInstall in;
    in.write("assets/tavro_build/index.html", "tavro index");
    const auto port = harness::free_port();
    harness::PortHolder holder(holder_address, port);

    auto p = harness::start(in, ProcessOptions{.env = {{"PORT", std::to_string(port)}}});
    ASSERT_TRUE(p->wait_for_text(Stream::err, "aborting due to socket bind error"))
        << p->transcript();
    std::this_thread::sleep_for(SETTLE);
    EXPECT_EQ(p->count_lines(Stream::out, harness::is_start_line), 0u) << p->transcript();
    EXPECT_TRUE(p->running());
  }
}

TEST(Startup, ServerSettingsFromOutsideDoNotMoveTheListener) {
  // A listener that followed these would sit on another port, or on an
  // address that 127.0.0.2 reaches too. The other port is held here, so a
  // server that tried it would not start at all, and no test running beside
  // this one can take it.
  const auto other = harness::free_port();
  harness::PortHolder hold_other(harness::LOOPBACK, other);
  const std::string file_settings =
      "port = " + std::to_string(other) + "\naddress = \"0.0.0.0\"\n";
  struct Case {
    const char* what;
    std::string file;          // written as tavro-http.toml in the working directory
    std::string custom_file;   // written elsewhere and named by TAVRO_HTTP_CONFIG
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
  };
  const Case cases[] = {
      {"file, default profile", "[default]\n" + file_settings, "", {}},
      {"file, global profile", "[global]\n" + file_settings, "", {}},
      {"file, both build profiles",
       "[debug]\n" + file_settings + "[release]\n" + file_settings, "", {}},
      {"file named by TAVRO_HTTP_CONFIG", "", "[global]\n" + file_settings, {}},
      {"environment", "", "",
       {{"TAVRO_HTTP_PORT", std::to_string(other)}, {"TAVRO_HTTP_ADDRESS", "127.0.0.2"}}},
      {"file and environment", "[global]\nport = " + std::to_string(other) +
       "\naddress = \"127.0.0.2\"\n", "",
       {{"TAVRO_HTTP_PORT", std::to_string(other)}, {"TAVRO_HTTP_ADDRESS", "0.0.0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall in;
    in.write("assets/tavro_build/index.html", "tavro index");
    ProcessOptions o{.env = c.env};
    if (!c.file.empty()) in.write("tavro-http.toml", c.file);
    TempDir elsewhere;
    if (!c.custom_file.empty()) {
      o.env.emplace_back("TAVRO_HTTP_CONFIG", elsewhere.write("custom.toml", c.custom_file).string());
    }
    auto server = harness::start_server(in, o);
    EXPECT_EQ(harness::get(server.port, "/").body, "tavro index");
    EXPECT_FALSE(harness::can_connect(server.port, "127.0.0.2"));
  }
}

TEST(Startup, TheFoldersAreFoundNextToTheExecutableWhateverTheWorkingDirectory) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "next to the executable");
  // A decoy tree in the working directory.
  TempDir cwd;
  cwd.write("assets/tavro_build/index.html", "from the working directory");
  // Started through a link in yet another folder, the executable still
  // finds the folders next to the file itself.
  TempDir links;
  fs::create_symlink(in.exe(), links.path() / "tavro");

  struct Case {
    const char* what;
    fs::path exe;
    fs::path cwd;
  };
  const Case cases[] = {
      {"from a folder with its own assets", in.exe(), cwd.path()},
      {"from the root folder", in.exe(), "/"},
      {"through a symbolic link", links.path() / "tavro", cwd.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = harness::start_server(in, ProcessOptions{.exe = c.exe, .cwd = c.cwd});
    EXPECT_EQ(harness::get(server.port, "/").body, "next to the executable");
  }
}

}  // namespace
