#include "http/server.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing_support::CleanHttpEnv;
using testing_support::get;
using testing_support::LogCapture;
using testing_support::RunningServer;
using testing_support::test_config;

http::Route route(std::string name, std::string path, std::optional<int> rank,
                  std::function<http::Outcome(http::Request&)> body) {
  http::Route r;
  r.name = std::move(name);
  r.path = std::move(path);
  r.rank = rank;
  r.handler = [body = std::move(body)](http::Request& request) -> runtime::Task<http::Outcome> {
    co_return body(request);
  };
  return r;
}

http::Outcome text(std::string body) { return http::Outcome::success(http::respond_html(std::move(body))); }

class Routing : public testing::Test {
 protected:
  CleanHttpEnv env;
  LogCapture log;
};

// Routes requests straight through a router: no server, no socket.
class DirectRouter {
 public:
  explicit DirectRouter(std::vector<http::Route> routes)
      : rt_(runtime::Options{.workers = 1, .blocking_threads = 1, .name = "route"}), files_(rt_) {
    std::vector<http::Router::Mounted> mounted;
    for (http::Route& r : routes) {
      std::string full = r.path;
      mounted.push_back({std::move(r), std::move(full)});
    }
    http::Result<http::Router> compiled = http::Router::compile(std::move(mounted));
    if (!compiled) throw std::runtime_error(compiled.error().diagnostic());
    router_ = std::move(*compiled);
  }

  struct Answer {
    unsigned status;
    std::string body;
    std::string route;
  };
  Answer send(std::string_view target, http::bhttp::verb method = http::bhttp::verb::get) {
    http::bhttp::request_header<> header;
    header.method(method);
    header.target(target);
    header.version(11);
    http::Routed routed =
        testing_support::run_task(router_.route(header, state_, 0, files_, segments_));
    return {routed.response.status(), routed.response.message().body(), std::string(routed.route)};
  }

 private:
  runtime::Runtime rt_;
  http::Files files_;
  http::StateRegistry state_;
  http::Router router_;
  std::vector<std::string> segments_;
};

TEST_F(Routing, LowerRankFirstForwardPassesOnFailureAndAnswerEndRouting) {
  DirectRouter router({route("forwarder", "/x", 1, [](auto&) { return http::Outcome::forward(); }),
                       route("second", "/x", 2, [](auto&) { return text("second"); }),
                       route("third", "/x", 3, [](auto&) { return text("third"); }),
                       route("refuser", "/stop", 1, [](auto&) { return http::Outcome::failure(403); }),
                       route("never", "/stop", 2, [](auto&) { return text("never"); })});
  const auto x = router.send("/x");
  EXPECT_EQ(x.status, 200u);
  EXPECT_EQ(x.body, "second");
  EXPECT_EQ(x.route, "second");
  const auto stop = router.send("/stop");
  EXPECT_EQ(stop.status, 403u);
  EXPECT_NE(stop.body.find("403"), std::string::npos);
  EXPECT_EQ(stop.route, "refuser");
  const auto none = router.send("/nothing");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.route, "no matching route");
  // HEAD is routed as GET; other methods find no GET route.
  EXPECT_EQ(router.send("/x", http::bhttp::verb::head).route, "second");
  EXPECT_EQ(router.send("/x", http::bhttp::verb::post).status, 404u);
}

TEST_F(Routing, AnAbsentResponseIsLoggedAndAnswered404WithoutTryingFurtherRoutes) {
  DirectRouter router({route("empty", "/page", std::nullopt,
                             [](auto&) { return http::Outcome::from(std::nullopt); }),
                       route("fallback", "/<path..>", 1, [](auto&) { return text("fallback"); })});
  const auto reply = router.send("/page");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.route, "empty");
  EXPECT_EQ(log.count("warning: `empty` gave no response"), 1u) << log.all();
  EXPECT_EQ(router.send("/other").body, "fallback");
}

TEST_F(Routing, DefaultRanksPutFixedPathsBeforeParametersAndExplicitRanks) {
  EXPECT_EQ(http::default_rank("/scripting"), -9);
  EXPECT_EQ(http::default_rank("/a/b"), -9);
  EXPECT_EQ(http::default_rank("/<name>"), -5);

  DirectRouter router(
      {route("catch-all", "/<path..>", 1, [](auto&) { return text("catch-all"); }),
       route("param", "/<name>", std::nullopt, [](auto&) { return text("param"); }),
       route("fixed", "/fixed", std::nullopt, [](auto&) { return text("fixed"); })});
  EXPECT_EQ(router.send("/fixed").body, "fixed");
  EXPECT_EQ(router.send("/other").body, "param");
  EXPECT_EQ(router.send("/a/b").body, "catch-all");
  EXPECT_EQ(router.send("/").body, "catch-all");
}

TEST_F(Routing, EachRequestIsLoggedWithTheRouteThatAnswered) {
  http::Server server(test_config());
  server.mount("/", {route("forwarder", "/x", 1, [](auto&) { return http::Outcome::forward(); }),
                     route("second", "/x", 2, [](auto&) { return text("second"); }),
                     route("refuser", "/stop", 1, [](auto&) { return http::Outcome::failure(403); })});
  RunningServer running(std::move(server));
  EXPECT_EQ(get(running.port(), "/x").body, "second");
  EXPECT_EQ(get(running.port(), "/stop").status, 403u);
  EXPECT_TRUE(log.contains("GET /x => second: 200")) << log.all();
  EXPECT_TRUE(log.contains("GET /stop => refuser: 403")) << log.all();
}

TEST_F(Routing, PathsMatchOnDecodedNonEmptySegments) {
  http::Server server(test_config());
  server.mount("/base", route("spaced", "/a b/c", std::nullopt, [](http::Request& r) {
                 std::string joined;
                 for (const auto& s : r.segments()) joined += "[" + s + "]";
                 return text(joined);
               }));
  server.mount("/", route("rest", "/<path..>", 1, [](auto&) { return http::Outcome::failure(404); }));
  RunningServer running(std::move(server));
  struct Case {
    const char* target;
    unsigned status;
  };
  const Case cases[] = {
      {"/base/a%20b/c", 200},   {"//base//a%20b//c/", 200}, {"/base/a%20b/c?x=1&y", 200},
      {"/base/a%20b/c/", 200},  {"/base/A%20b/c", 404},     {"/base/a%20b/c/d", 404},
      {"/base/a%2520b/c", 404}, {"/base/a b/c", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(running.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "[base][a b][c]");
    }
  }
}

// An HTTP/1.1 server must take a target in absolute form and route it by
// its path; the authority and asterisk forms are no paths and stay as sent.
TEST_F(Routing, AbsoluteFormTargetsAreRoutedByTheirPath) {
  DirectRouter router(
      {route("named", "/cobaltrine", std::nullopt, [](auto&) { return text("named"); }),
       route("rest", "/<path..>", 1, [](http::Request& r) {
         std::string shown = std::string(r.path()) + " ";
         for (const auto& s : r.segments()) shown += "[" + s + "]";
         return text(shown);
       })});
  struct Case {
    const char* target;
    unsigned status;
    const char* body;  // the path and the decoded segments the route saw
  };
  const Case cases[] = {
      {"http://127.0.0.1:3123/index.html", 200, "/index.html [index.html]"},
      {"http://127.0.0.1:3123/a/b?x=1&y=/z", 200, "/a/b [a][b]"},
      {"HTTP://LOCALHOST/a%20b/", 200, "/a%20b/ [a b]"},
      {"hTtPs://localhost:8443/static/app.js", 200, "/static/app.js [static][app.js]"},
      {"http://127.0.0.1:3123", 200, "/ "},
      {"http://127.0.0.1:3123?q=/a/b", 200, "/ "},
      {"http://127.0.0.1//a//b", 200, "//a//b [a][b]"},
      {"http://user:secret@localhost/p", 200, "/p [p]"},
      {"http://[::1]:3123/p", 200, "/p [p]"},
      {"http://127.0.0.1:3123/cobaltrine", 200, "named"},
      {"http://localhost/cobaltrine/?tab=2", 200, "named"},
      // Origin form, as before.
      {"/a/b?x", 200, "/a/b [a][b]"},
      {"/http://host/a", 200, "/http://host/a [http:][host][a]"},
      // No http scheme, or no authority: not the absolute form of a path.
      {"ftp://host/a", 200, "ftp://host/a [ftp:][host][a]"},
      {"http:/a", 200, "http:/a [http:][a]"},
      {"httpx://host/a", 200, "httpx://host/a [httpx:][host][a]"},
      // Authority form and asterisk form are left as they are.
      {"127.0.0.1:3123", 200, "127.0.0.1:3123 [127.0.0.1:3123]"},
      {"*", 200, "* [*]"},
      // An http target must name its host.
      {"http:///index.html", 400, nullptr},
      {"http://:3123/index.html", 400, nullptr},
      {"https://user@/index.html", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = router.send(c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST(RouteCollisions, OverlapOfPatterns) {
  struct Case {
    const char* a;
    const char* b;
    bool collide;
  };
  const Case cases[] = {
      {"/a", "/a", true},         {"/a", "/b", false},           {"/<x>", "/a", true},
      {"/a/<p..>", "/a", true},   {"/a/<p..>", "/b", false},     {"/<p..>", "/", true},
      {"/a/b", "/a", false},      {"/<x>/b", "/a/<y>", true},    {"/<x>", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::routes_collide(c.a, c.b), c.collide) << c.a << " vs " << c.b;
    EXPECT_EQ(http::routes_collide(c.b, c.a), c.collide) << c.b << " vs " << c.a;
    // The router refuses the pair at one rank and method, and takes it at two ranks.
    std::vector<http::Router::Mounted> same, ranked;
    for (const char* path : {c.a, c.b}) {
      http::Route r;
      r.name = path;
      r.path = path;
      r.rank = 1;
      same.push_back({r, path});
      r.rank = static_cast<int>(ranked.size());
      ranked.push_back({r, path});
    }
    const auto compiled = http::Router::compile(std::move(same));
    EXPECT_EQ(!compiled, c.collide) << c.a << " vs " << c.b;
    if (!compiled) {
      EXPECT_EQ(compiled.error().kind(), http::Error::Kind::collision);
    }
    EXPECT_TRUE(http::Router::compile(std::move(ranked)));
  }
}

TEST_F(Routing, PrepareRefusesCollidingRoutesOfTheSameRankAndMethod) {
  auto answer = [](auto&) { return text("x"); };
  {
    http::Server server(test_config());
    server.mount("/", {route("one", "/same", 3, answer), route("two", "/<any>", 3, answer)});
    auto prepared = testing_support::run_task(std::move(server).prepare());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), http::Error::Kind::collision);
    const std::string d = prepared.error().diagnostic();
    EXPECT_NE(d.find("`one`"), std::string::npos) << d;
    EXPECT_NE(d.find("`two`"), std::string::npos) << d;
  }
  {
    http::Server server(test_config());
    http::Route post = route("post", "/same", 3, answer);
    post.method = http::bhttp::verb::post;
    server.mount("/", {route("one", "/same", 3, answer), route("other rank", "/same", 4, answer),
                       std::move(post)});
    auto prepared = testing_support::run_task(std::move(server).prepare());
    EXPECT_TRUE(prepared);
  }
}

struct Greeting {
  std::string text;
};

TEST_F(Routing, UnmanagedStateRequiredByARouteStopsPrepareWithErrorAndHint) {
  http::Route r = route("greet", "/greet", std::nullopt, [](auto&) { return text("hi"); });
  r.checks.push_back(http::managed_state_check<Greeting>());
  http::Server server(test_config());
  server.mount("/", std::move(r));
  auto prepared = testing_support::run_task(std::move(server).prepare());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), http::Error::Kind::startup_check);
  const auto lines = log.lines();
  const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("error: ", 0) == 0 && l.find("unmanaged state") != std::string::npos;
  });
  ASSERT_NE(error, lines.end()) << log.all();
  EXPECT_NE(error->find("Greeting"), std::string::npos);
  ASSERT_NE(error + 1, lines.end());
  EXPECT_EQ((error + 1)->rfind("hint: ", 0), 0u);
  EXPECT_NE((error + 1)->find("Greeting"), std::string::npos);
  EXPECT_NE((error + 1)->find("manage"), std::string::npos);
  EXPECT_FALSE(log.contains("Routes:")) << "no launch summary after a failed check";
}

TEST_F(Routing, TheStateGuardReadsManagedStateAndAnswers500WhenItIsMissing) {
  auto greet = [](http::Request& request) {
    const Greeting* g = http::managed_state<Greeting>(request);
    return g ? text(g->text) : http::Outcome::failure(500);
  };
  {
    http::Route r = route("greet", "/greet", std::nullopt, greet);
    r.checks.push_back(http::managed_state_check<Greeting>());
    http::Server server(test_config());
    server.manage(Greeting{"hello"});
    server.mount("/", std::move(r));
    RunningServer running(std::move(server));
    EXPECT_EQ(get(running.port(), "/greet").body, "hello");
  }
  {
    // Without the start-up check nothing stops the server; the guard fails.
    http::Server server(test_config());
    server.mount("/", route("greet", "/greet", std::nullopt, greet));
    RunningServer running(std::move(server));
    EXPECT_EQ(get(running.port(), "/greet").status, 500u);
    EXPECT_TRUE(log.contains("error: missing managed state of type")) << log.all();
    EXPECT_TRUE(log.contains("warning: request guard for")) << log.all();
  }
}

TEST_F(Routing, HeadIsAnsweredLikeGetWithoutBody) {
  http::Server server(test_config());
  server.mount("/", route("page", "/page", std::nullopt, [](auto&) { return text("twelve bytes"); }));
  RunningServer running(std::move(server));
  const auto reply = testing_support::head(running.port(), "/page");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Length"), "12");
  EXPECT_TRUE(reply.body.empty());
  testing_support::expect_security_headers(reply);
}

TEST_F(Routing, AResponsesOwnSecurityHeaderWinsWithAWarning) {
  struct Case {
    const char* name;
    const char* own;
  };
  const Case cases[] = {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Permissions-Policy", "camera=()"},
  };
  const std::map<std::string, std::string, std::less<>> defaults = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Permissions-Policy", "interest-cohort=()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Server server(test_config());
    const std::string name = c.name, own = c.own;
    server.mount("/", route("framed", "/framed", std::nullopt, [name, own](auto&) {
                   http::Response res = http::respond_html("x");
                   res.header().set(name, own);
                   return http::Outcome::success(std::move(res));
                 }));
    RunningServer running(std::move(server));
    const auto reply = get(running.port(), "/framed");
    // Exactly once each: the response's own value, never the default
    // beside it.
    for (const auto& [header, value] : defaults) {
      EXPECT_EQ(reply.count(header), 1u) << header;
      EXPECT_EQ(reply.header(header), header == name ? own : value) << header;
    }
    EXPECT_TRUE(log.contains(fmt::format(
        "warning: response from `framed` sets its own `{}`", c.name)))
        << log.all();
  }
}

}  // namespace
