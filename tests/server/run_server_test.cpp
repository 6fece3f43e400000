/*
 * Runs tavro::run_server for real against five folders under a temporary root and checks over HTTP
 * how requests are routed, in which order the folders are searched, and how start-up fails on a
 * missing folder or a taken port. The RunServer fixture captures the log and builds the BasePaths.
 * start() spawns the server on port 0 and reads the bound port back from its "Serving on" log
 * line. run_to_failure() drives the server on the calling thread until it raises a FatalError.
 * Stdout is captured where the "Server started" line matters.
 */
#include "server/server.hpp"
#include "server/rewrite.hpp"
#include "test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <utility>

namespace {

using testing_support::CleanHttpEnv;
using testing_support::get;
using testing_support::LogCapture;
using testing_support::TempDir;

class RunServer : public testing::Test {
 protected:
  CleanHttpEnv env;
  LogCapture log;
  TempDir root;
  // The field order of BasePaths is the search order of the file servers, as the rank tests below
  // check.
  tavro::BasePaths paths{root.path() / "tavro", root.path() / "micropython",
                         root.path() / "scratch", root.path() / "cobaltrine",
                         root.path() / "vexarunes"};
  // Declared last, so it is destroyed first: the server stops before the folders and the log
  // capture it uses go away. It is optional so start() can build it late and a test can reset it
  // early.
  std::optional<runtime::Runtime> rt;

  // Creates all five folders; tests then remove or replace some of them to provoke start-up
  // errors.
  void make_folders() {
    for (const auto* p : {&paths.tavro_dir, &paths.micropython_dir, &paths.scratch_dir,
                          &paths.cobaltrine_dir, &paths.vexarunes_dir})
      std::filesystem::create_directories(*p);
  }

  // Starts run_server on port 0 and learns the port from the log.
  std::uint16_t start() {
    rt.emplace(runtime::Options{.workers = 2, .blocking_threads = 2, .name = "srv"});
    rt->spawn(tavro::run_server(*rt, paths, 0));
    const std::string prefix = "Serving on http://127.0.0.1:";
    // Polls up to 3000 times at 10 ms, about 30 seconds. Port 0 lets the system pick a free port,
    // and the log line carries the one actually bound.
    for (int i = 0; i < 3000; ++i) {
      for (const auto& line : log.lines()) {
        // stoi stops at the first non-digit, so any text after the port number is ignored.
        if (line.rfind(prefix, 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "server did not start\n" << log.all();
    return 0;
  }

  // Runs run_server on the calling thread to its end; the fatal message.
  std::string run_to_failure(std::uint16_t port) {
    // A FatalError ends the task and its message is returned; a run that ends without one yields
    // an empty string.
    try {
      runtime::Runtime local(runtime::Options{.workers = 1, .blocking_threads = 1, .name = "fail"});
      runtime::Runtime::block_on(tavro::run_server(local, paths, port));
    } catch (const runtime::FatalError& e) {
      return e.message();
    }
    return "";
  }
};

TEST_F(RunServer, NamedRoutesComeBeforeTheFileServers) {
  make_folders();
  root.write("tavro/index.html", "tavro page");
  // A file whose path matches a route, in the first folder: /scratch still goes to the route, and
  // the file is only reachable by its full path.
  root.write("tavro/scratch/index.html", "not the scratch route");
  root.write("tavro/static/media/back@2x.1f99fb66.png", "png");
  root.write("micropython/index.html", std::string("micro\xff\xfe page", 13));
  root.mkdir("scratch/index.html");  // a folder where the page should be
  root.write("cobaltrine/index.html", "<html><head></head><body>cobaltrine</body></html>");
  root.write("vexarunes/index.html", "<head>\xc3\x28</head>");  // not UTF-8
  const std::uint16_t port = start();
  ASSERT_NE(port, 0);

  // The link carries the port actually bound, not 3123, because the server was started on port 0.
  const std::string rewritten = "<html><head>" + std::string(tavro::HISTORY_RESET_SCRIPT) +
                                "</head><body>" + tavro::back_link(port) +
                                "cobaltrine</body></html>";
  struct Case {
    const char* target;
    unsigned status;
    std::string body;  // for 200
  };
  // Route matching here is case-sensitive but ignores a trailing slash, a doubled leading slash
  // and the query string, as the /scripting rows show.
  const Case cases[] = {
      {"/", 200, "tavro page"},
      {"/scripting", 200, std::string("micro\xff\xfe page", 13)},
      {"/scripting/", 200, std::string("micro\xff\xfe page", 13)},
      {"//scripting", 200, std::string("micro\xff\xfe page", 13)},
      {"/scripting?x=1", 200, std::string("micro\xff\xfe page", 13)},
      {"/Scripting", 404, ""},
      {"/scratch", 404, ""},  // the route answers; the file servers are not asked
      {"/scratch/index.html", 200, "not the scratch route"},
      {"/cobaltrine", 200, rewritten},
      {"/vexarunes", 404, ""},
      {"/static/media/back@2x.1f99fb66.png", 200, "png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(port, c.target);
    EXPECT_EQ(reply.status, c.status);
    // Every reply, 404s included, must carry the security headers.
    testing_support::expect_security_headers(reply);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
      if (std::string_view(c.target).find(".png") == std::string_view::npos) {
        EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
      }
    }
  }
  // A route that produces nothing logs a warning naming itself, and the request ends as 404.
  EXPECT_TRUE(log.contains("warning: `scratch_route` gave no response")) << log.all();
  EXPECT_TRUE(log.contains("warning: `vexarunes_route` gave no response"));
  EXPECT_TRUE(log.contains("GET /cobaltrine => cobaltrine_route: 200"));
}

// With nothing in tavro, "/" is served from micropython, the next field, ahead of scratch. A file
// found only in the last folder is still served.
TEST_F(RunServer, RootFallsThroughRanksInFieldOrder) {
  make_folders();
  root.write("micropython/index.html", "micropython root");
  root.write("scratch/index.html", "scratch root");
  root.write("vexarunes/only.txt", "from rank 5");
  const std::uint16_t port = start();
  EXPECT_EQ(get(port, "/").body, "micropython root");
  EXPECT_EQ(get(port, "/only.txt").body, "from rank 5");
}

TEST_F(RunServer, AFileInTwoNeighbouringFoldersComesFromTheEarlierField) {
  make_folders();
  const std::pair<const char*, const std::filesystem::path*> by_rank[] = {
      {"tavro", &paths.tavro_dir},           {"micropython", &paths.micropython_dir},
      {"scratch", &paths.scratch_dir},       {"cobaltrine", &paths.cobaltrine_dir},
      {"vexarunes", &paths.vexarunes_dir}};
  // Neighbours only: any two folders that exchange ranks turn at least one
  // neighbouring pair round.
  for (std::size_t i = 0; i + 1 < std::size(by_rank); ++i) {
    // Pair i writes pair-i.txt into folders i and i+1, each copy holding its folder's name, so the
    // body tells which folder answered.
    const std::string file = "pair-" + std::to_string(i) + ".txt";
    for (std::size_t k : {i, i + 1})
      root.write(by_rank[k].second->lexically_relative(root.path()) / file, by_rank[k].first);
  }
  const std::uint16_t port = start();
  for (std::size_t i = 0; i + 1 < std::size(by_rank); ++i) {
    const std::string target = "/pair-" + std::to_string(i) + ".txt";
    // The earlier folder of each pair must win; for example, pair-2.txt sits in scratch and
    // cobaltrine and must read "scratch".
    EXPECT_EQ(get(port, target).body, by_rank[i].first) << target;
  }
}

TEST_F(RunServer, TheFirstMissingFolderIsNamedAndNothingIsBound) {
  make_folders();
  std::filesystem::remove_all(paths.scratch_dir);
  std::filesystem::remove_all(paths.vexarunes_dir);
  root.write("cobaltrine", "");  // would be a plain file after the missing one
  std::filesystem::remove_all(paths.cobaltrine_dir);
  // After these steps cobaltrine is a plain file and vexarunes is missing too, yet only scratch,
  // the first bad folder in field order, may be named.
  root.write("cobaltrine", "a plain file");
  // Stdout is captured to show that no start line is printed when start-up is refused.
  testing::internal::CaptureStdout();
  const std::string raised = run_to_failure(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(raised, "invalid directory: refusing to continue");
  EXPECT_TRUE(log.contains(paths.scratch_dir.string() + "` is not a directory")) << log.all();
  EXPECT_FALSE(log.contains(paths.cobaltrine_dir.string()));
  EXPECT_FALSE(log.contains(paths.vexarunes_dir.string()));
  EXPECT_TRUE(log.contains("warning: Aborting early to prevent inevitable handler error."));
  // Neither the log's "Serving on" line nor the stdout start line appears, so the check ends
  // start-up before any socket is bound.
  EXPECT_FALSE(log.contains("Serving on"));
  EXPECT_EQ(out.find("Server started"), std::string::npos);
}

TEST_F(RunServer, APortHeldByAnotherProgramEndsTheTaskWithoutAStartLine) {
  make_folders();
  namespace asio = boost::asio;
  asio::io_context io;
  // Binding port 0 takes a free port and keeps it held while the acceptor lives, so run_server on
  // that port must fail to bind.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  testing::internal::CaptureStdout();
  const std::string raised = run_to_failure(holder.local_endpoint().port());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(raised, "aborting due to socket bind error");
  EXPECT_TRUE(log.contains("error: binding the socket to 127.0.0.1:")) << log.all();
  EXPECT_EQ(out.find("Server started"), std::string::npos);
}

TEST_F(RunServer, StartLineOnceAndServerSourcesCannotMoveAddressOrPort) {
  make_folders();
  root.write("tavro/index.html", "tavro page");
  ::setenv("TAVRO_HTTP_PORT", "1", 1);  // would need privileges to bind
  ::setenv("TAVRO_HTTP_ADDRESS", "0.0.0.0", 1);
  // The capture has to begin before start(), because the start line is printed once the server is
  // up.
  testing::internal::CaptureStdout();
  const std::uint16_t port = start();
  for (int i = 0; i < 500 && !log.contains("Serving on"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(get(port, "/").body, "tavro page");
  // Resetting the runtime stops the server, and the log is flushed before stdout capture ends and
  // the log lines are read.
  rt.reset();
  http::log::flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.contains("  address: 127.0.0.1")) << log.all();
  EXPECT_TRUE(log.contains("  port: 0"));
  // The start line carries the port the task was given.
  EXPECT_EQ(out, "Server started at port 0\n");
}

}  // namespace
