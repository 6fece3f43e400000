// The four named start-page routes: what they send, which paths reach them,
// what happens when a start page is missing or unreadable, and the
// rewriting of the two sibling start pages as it arrives over the wire.

#include "e2e.hpp"

#include <optional>

namespace {

using namespace e2e;
using harness::TempInstall;

// The growth check at the end of the sibling-page test counts on this size, so changing the script
// changes that expected total.
static_assert(HISTORY_RESET_SCRIPT.size() == 53);

TEST(NamedRoutes, FileRoutesSendTheStartPageAsItLiesOnDisk) {
  TempInstall in;
  // Not UTF-8, and with markers: a file route neither checks nor rewrites.
  const std::string micropython = "<html><head></head><body>\xff\xfe micropython</body></html>";
  const std::string scratch = "<html><head></head><body>scratch</body></html>";
  in.write("assets/micropython_build/index.html", micropython);
  in.write("assets/scratch_build/index.html", scratch);
  auto server = harness::start_server(in);

  const std::pair<const char*, std::string> cases[] = {{"/scripting", micropython},
                                                        {"/scratch", scratch}};
  // /scripting serves micropython_build's page and /scratch serves scratch_build's; the body is
  // compared with == so that a mismatch of non-UTF-8 bytes is reported through describe instead of
  // raw bytes.
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    const auto r = harness::get(server.port, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), std::string(HTML));
    EXPECT_TRUE(r.body == body) << describe(r);
    expect_security_headers(r);
  }
}

// Routes are matched after empty segments are dropped, escapes are decoded and the query is cut
// off, so "//scratch//" and "/%73cripting" still hit; the match is case sensitive and covers a
// lone segment only.
TEST(NamedRoutes, OnlyTheExactSegmentReachesARouteEverythingElseGoesToTheFolders) {
  TempInstall in;
  in.write("assets/micropython_build/index.html", "micropython start");
  in.write("assets/scratch_build/index.html", "scratch start");
  in.write("assets/cobaltrine_build/index.html", "cobaltrine start");
  in.write("assets/vexarunes_build/index.html", "vexarunes start");
  // Same names in the main application's folder: the routes must win over
  // them, and other spellings must reach them.
  in.write("assets/tavro_build/Scripting", "file Scripting");
  in.write("assets/tavro_build/SCRATCH", "file SCRATCH");
  in.write("assets/tavro_build/scripting/extra.txt", "deeper scripting");
  in.write("assets/tavro_build/cobaltrine/index.html", "cobaltrine folder of tavro");
  in.write("assets/tavro_build/cobaltrine/x.txt", "deeper cobaltrine");
  in.write("assets/tavro_build/vexarunes", "file vexarunes");
  auto server = harness::start_server(in);

  // "/scratch/index.html" is 404 because no folder holds that path and the route claims only the
  // bare segment; "/micropython" shows that folder names are not routes.
  const Expected cases[] = {
      {"/scripting", 200, "micropython start"},
      {"/scripting/", 200, "micropython start"},
      {"//scripting", 200, "micropython start"},
      {"/scripting?tab=1", 200, "micropython start"},
      {"/%73cripting", 200, "micropython start"},
      {"/scratch", 200, "scratch start"},
      {"//scratch//", 200, "scratch start"},
      {"/cobaltrine", 200, "cobaltrine start"},
      {"/cobaltrine/", 200, "cobaltrine start"},
      {"/vexarunes", 200, "vexarunes start"},
      // Other letter case, deeper paths and folder names are no routes.
      {"/Scripting", 200, "file Scripting"},
      {"/SCRATCH", 200, "file SCRATCH"},
      {"/scripting/extra.txt", 200, "deeper scripting"},
      {"/cobaltrine/x.txt", 200, "deeper cobaltrine"},
      {"/cobaltrine/index.html", 200, "cobaltrine folder of tavro"},
      {"/scratch/index.html", 404, std::nullopt},
      {"/micropython", 404, std::nullopt},
      {"/micropython_build", 404, std::nullopt},
  };
  expect_answers(server.port, cases);
}

TEST(NamedRoutes, AMissingStartPageIs404EvenWhenAnotherFolderHoldsThatName) {
  TempInstall in;
  // Each name below would answer a plain file lookup in tavro_build, as a file or as a folder with
  // an index, so a 404 proves the route keeps the path even when its own start page fails.
  in.write("assets/tavro_build/scripting", "tavro file scripting");
  in.write("assets/tavro_build/scratch/index.html", "tavro folder scratch");
  in.write("assets/tavro_build/cobaltrine", "tavro file cobaltrine");
  in.write("assets/tavro_build/vexarunes/index.html", "tavro folder vexarunes");
  auto server = harness::start_server(in);

  const struct {
    const char* target;
    const char* folder;
  } routes[] = {{"/scripting", "micropython_build"},
                {"/scratch", "scratch_build"},
                {"/cobaltrine", "cobaltrine_build"},
                {"/vexarunes", "vexarunes_build"}};
  // "tavro f" matches both "tavro file" and "tavro folder", so any answer that fell through to the
  // file servers is caught.
  auto expect_404 = [&](const char* why) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(route.target) + ", start page " + why);
      const auto r = harness::get(server.port, route.target);
      EXPECT_EQ(r.status, 404) << describe(r);
      EXPECT_EQ(r.body.find("tavro f"), std::string::npos) << "answered by a file server";
      expect_security_headers(r);
    }
  };
  expect_404("missing");
  // Writing inner.html beneath index.html turns index.html into a folder, so the second pass
  // checks that a start page which is a folder is also answered 404.
  for (const auto& route : routes) {
    in.write(std::string("assets/") + route.folder + "/index.html/inner.html", "a folder");
  }
  expect_404("a folder");
}

// Only the two sibling routes check UTF-8; each invalid case breaks a different decoding rule. The
// server starts on an empty install and every case rewrites the page before its request, which
// works because the page is read per request.
TEST(NamedRoutes, ASiblingStartPageThatIsNotUtf8Is404) {
  TempInstall in;
  auto server = harness::start_server(in);
  struct Case {
    const char* what;
    std::string page;
    bool valid;
  };
  const Case cases[] = {
      {"a stray byte", "<head>\xff</head>", false},
      {"an overlong slash", "<body>\xc0\xaf", false},
      {"a cut sequence at the end", "<body>\xe2\x82", false},
      {"an encoded surrogate", "<body>\xed\xa0\x80", false},
      {"a code point above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"accents and symbols", "<p>h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x99\x82</p>", true},
  };
  for (const char* folder : {"cobaltrine_build", "vexarunes_build"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(folder) + ": " + c.what);
      in.write(std::string("assets/") + folder + "/index.html", c.page);
      const auto r = harness::get(
          server.port, std::string(folder) == "cobaltrine_build" ? "/cobaltrine" : "/vexarunes");
      // The valid page has no "<head>" or "<body>" marker, so it comes back unchanged.
      EXPECT_EQ(r.status, c.valid ? 200 : 404) << describe(r);
      if (c.valid) {
        EXPECT_EQ(r.body, c.page);
      }
    }
  }
}

// One server, one page after another: the route reads the page per request.
TEST(NamedRoutes, SiblingStartPagesArriveRewrittenWithTheServersPortInTheBackLink) {
  TempInstall in;
  auto server = harness::start_server(in);
  // The last check requires "3123" to be absent from the body; that tells something only while the
  // server itself is on another port.
  ASSERT_NE(server.port, 3123);
  const std::string script(HISTORY_RESET_SCRIPT);
  const std::string link = back_link(server.port);

  struct Case {
    const char* what;
    std::string page;
    std::string expected;
  };
  // Insertion follows the first exact lowercase "<head>" and "<body>" byte sequences wherever they
  // stand, even inside a comment. "<HEAD>", "<head >", "<body class" and "<tbody>" do not match,
  // and an empty page stays empty.
  const Case cases[] = {
      {"a whole page",
       "<html><head><title>t</title></head><body><p>x</p></body></html>",
       "<html><head>" + script + "<title>t</title></head><body>" + link + "<p>x</p></body></html>"},
      {"the empty page", "", ""},
      {"head only", "<head>h", "<head>" + script + "h"},
      {"body only", "<body>b", "<body>" + link + "b"},
      {"body at the very end", "<head></head><body>", "<head>" + script + "</head><body>" + link},
      {"only the first of each",
       "<head><head><body><body>",
       "<head>" + script + "<head><body>" + link + "<body>"},
      {"capital letters", "<HEAD><BODY>", "<HEAD><BODY>"},
      {"attributes and blanks", "<head ><body class=\"x\">", "<head ><body class=\"x\">"},
      {"table body and header tags", "<tbody><header>", "<tbody><header>"},
      {"a body tag in a comment before the head",
       "<!-- <body> --><head><body>",
       "<!-- <body>" + link + " --><head>" + script + "<body>"},
      {"text that is not html", "just some text", "just some text"},
      {"non-ASCII around the markers", "\xc3\xa9<head>\xe2\x82\xac<body>\xf0\x9f\x99\x82",
       "\xc3\xa9<head>" + script + "\xe2\x82\xac<body>" + link + "\xf0\x9f\x99\x82"},
  };
  const std::pair<const char*, const char*> routes[] = {{"cobaltrine_build", "/cobaltrine"},
                                                        {"vexarunes_build", "/vexarunes"}};
  for (const auto& [folder, target] : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + ": " + c.what);
      // Both folders go through the same table; a page with no marker is still served with status
      // 200 and the HTML type.
      in.write(std::string("assets/") + folder + "/index.html", c.page);
      const auto r = harness::get(server.port, target);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), std::string(HTML));
      EXPECT_EQ(r.body, c.expected);
      expect_security_headers(r);
    }
  }

  // The size the page grows by, the way a reader of the wire sees it.
  const std::string page = "<html><head></head><body></body></html>";
  in.write("assets/cobaltrine_build/index.html", page);
  const auto r = harness::get(server.port, "/cobaltrine");
  const auto port_digits = std::to_string(server.port).size();
  // The page is 39 bytes; it grows by the 53-byte script plus the Back link, 416 bytes plus the
  // port's digits. For port 40000 that is 39 + 416 + 5 = 460 bytes.
  EXPECT_EQ(r.body.size(), page.size() + 420 - 4 + port_digits);
  EXPECT_NE(r.body.find("href=\"http://localhost:" + std::to_string(server.port) + "/#/kitSelection\""),
            std::string::npos);
  EXPECT_EQ(r.body.find("3123"), std::string::npos);
}

// A client may send the target in absolute form ("GET http://host:port/path
// HTTP/1.1"); the launcher serves its path and query as it would the origin
// form, files and named routes alike.
TEST(AbsoluteForm, FilesAndNamedRoutesAreServedByTheTargetsPath) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "main index");
  in.write("assets/tavro_build/static/app.js", "let app = 1;\n");
  in.write("assets/cobaltrine_build/index.html", "cobaltrine start");
  auto server = harness::start_server(in);
  const std::string origin = "127.0.0.1:" + std::to_string(server.port);

  const Expected cases[] = {
      {"/index.html", 200, "main index"},
      {"/static/app.js?v=3", 200, "let app = 1;\n"},
      {"", 200, "main index"},
      {"?tab=1", 200, "main index"},
      {"/cobaltrine", 200, "cobaltrine start"},
      {"/cobaltrine?from=menu", 200, "cobaltrine start"},
      {"/missing.js", 404, std::nullopt},
  };
  // One kept-alive connection, as a client that speaks this form would use.
  harness::Connection c(server.port);
  // The scheme is matched without regard to case, so the uppercase run must give the same answers.
  for (const std::string scheme : {"http://", "HTTP://"}) {
    for (const Expected& e : cases) {
      const std::string target = scheme + origin + e.target;
      SCOPED_TRACE(target);
      c.send(harness::request("GET", target));
      const auto r = c.read_response();
      ASSERT_TRUE(r) << c.error();
      EXPECT_EQ(r->status, e.status) << describe(*r);
      if (e.body) {
        EXPECT_EQ(r->body, *e.body);
      }
      expect_security_headers(*r);
    }
  }
  // All fourteen requests, two schemes times seven targets, went over one connection, and the
  // process must still be running afterwards.
  EXPECT_TRUE(server.process->running()) << server.process->transcript();
}

}  // namespace
