// The five asset folders as a browser meets them: which folder answers a
// path, how folders, dot segments and missing files are handled, content
// types, and the connection itself (keep-alive, large and binary bodies).

#include "e2e.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace e2e;
using harness::Connection;
using harness::TempInstall;

// A file that lives in several folders and folders with and without an
// index, so that every row of the table depends on the order of the ranks.
void fill_ranked_layout(const TempInstall& in) {
  in.write("assets/tavro_build/index.html", "tavro index");
  in.write("assets/micropython_build/index.html", "micropython index");
  in.write("assets/tavro_build/shared.txt", "shared from tavro");
  in.write("assets/micropython_build/shared.txt", "shared from micropython");
  in.write("assets/micropython_build/only-micropython.txt", "only micropython");
  in.write("assets/scratch_build/static/js/main.js", "scratch main js");
  in.write("assets/vexarunes_build/static/js/main.js", "vexarunes main js");
  in.write("assets/vexarunes_build/only-vexarunes.txt", "only vexarunes");
  in.write("assets/tavro_build/docs/index.html", "tavro docs");
  in.write("assets/tavro_build/noindex/readme.txt", "no index here");
  in.write("assets/micropython_build/noindex/index.html", "micropython noindex");
  in.write("assets/tavro_build/.config/settings.json", "hidden settings");
  in.write("assets/micropython_build/.config/settings.json", "hidden settings 2");
  in.write("assets/tavro_build/a/.cache/b", "hidden cache");
  in.write("assets/tavro_build/.hidden.txt", "hidden file");
  in.write("assets/tavro_build/a/keep.txt", "a folder");
  in.write("assets/tavro_build/b.css", "b css");
  // One file in each pair of neighbouring ranks: any two folders that
  // exchange ranks turn at least one of these answers round.
  const char* const by_rank[] = {"tavro", "micropython", "scratch", "cobaltrine", "vexarunes"};
  for (std::size_t i = 0; i + 1 < std::size(by_rank); ++i) {
    const std::string file = fmt::format("pair-{}-{}.txt", i + 1, i + 2);
    in.write(fmt::format("assets/{}_build/{}", by_rank[i], file), by_rank[i]);
    in.write(fmt::format("assets/{}_build/{}", by_rank[i + 1], file), by_rank[i + 1]);
  }
  for (const char* folder : by_rank)
    in.write(fmt::format("assets/{}_build/everywhere.txt", folder), folder);
}

TEST(FileServers, AnswerFromTheFolderOfTheLowestRankThatHoldsThePath) {
  TempInstall in;
  fill_ranked_layout(in);
  auto server = harness::start_server(in);

  const Expected cases[] = {
      {"/", 200, "tavro index"},
      {"/index.html", 200, "tavro index"},
      {"/shared.txt", 200, "shared from tavro"},
      {"/only-micropython.txt", 200, "only micropython"},
      {"/static/js/main.js", 200, "scratch main js"},
      {"/only-vexarunes.txt", 200, "only vexarunes"},
      {"/pair-1-2.txt", 200, "tavro"},
      {"/pair-2-3.txt", 200, "micropython"},
      {"/pair-3-4.txt", 200, "scratch"},
      {"/pair-4-5.txt", 200, "cobaltrine"},
      {"/everywhere.txt", 200, "tavro"},
      // A folder answers with its index.html, with or without the final
      // "/", and is never redirected.
      {"/docs", 200, "tavro docs"},
      {"/docs/", 200, "tavro docs"},
      {"/docs/index.html", 200, "tavro docs"},
      // A folder without an index passes the request on to the next rank.
      {"/noindex", 200, "micropython noindex"},
      {"/noindex/", 200, "micropython noindex"},
      // Segments that begin with "." are refused by every rank.
      {"/.config/settings.json", 404, std::nullopt},
      {"/a/.cache/b", 404, std::nullopt},
      {"/.hidden.txt", 404, std::nullopt},
      {"/./b.css", 404, std::nullopt},
      // ".." removes the segment before it and never leaves the folder.
      {"/a/../b.css", 200, "b css"},
      {"/../b.css", 200, "b css"},
      {"/../../../b.css", 200, "b css"},
      {"/docs/../b.css", 200, "b css"},
      // Empty segments do not count; segments are percent-decoded; the
      // query plays no part.
      {"//b.css", 200, "b css"},
      {"/a//keep.txt", 200, "a folder"},
      {"/%62.css", 200, "b css"},
      {"/b.css?v=1", 200, "b css"},
      {"/missing.txt", 404, std::nullopt},
      {"/docs/missing.txt", 404, std::nullopt},
  };
  expect_answers(server.port, cases);
}

TEST(FileServers, RootFallsThroughTheRanksUntilAFolderHasAnIndex) {
  TempInstall in;
  auto server = harness::start_server(in);
  // The folders are read per request, so one server sees each step.
  EXPECT_EQ(harness::get(server.port, "/").status, 404);
  in.write("assets/vexarunes_build/index.html", "vexarunes index");
  EXPECT_EQ(harness::get(server.port, "/").body, "vexarunes index");
  in.write("assets/micropython_build/index.html", "micropython index");
  EXPECT_EQ(harness::get(server.port, "/").body, "micropython index");
  in.write("assets/tavro_build/index.html", "tavro index");
  EXPECT_EQ(harness::get(server.port, "/").body, "tavro index");
}

TEST(FileServers, AMissingFileIsLoggedOncePerRankThenAnswered404) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "tavro index");
  auto server = harness::start_server(in);
  const auto before = server.process->count_lines(Stream::out, is_io_error_warning);

  const auto r = harness::get(server.port, "/missing.txt");
  EXPECT_EQ(r.status, 404);
  expect_security_headers(r);
  ASSERT_TRUE(server.process->wait_for_count(Stream::out, is_io_error_warning, before + 5))
      << server.process->transcript();
  // The warnings come before the answer; give stray extra ones a moment to
  // show up before counting.
  harness::get(server.port, "/index.html");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.process->count_lines(Stream::out, is_io_error_warning), before + 5)
      << server.process->text(Stream::out);
}

// Another program on the machine may send huge targets. One of 16,000
// segments, most of them taken back by "..", still finds its file a
// hundred folders down (the request is larger than the default header
// limit, so the limit is raised for it); a missing one is 404, and so is a
// 32 KB target under the default limit whose path is too long for the
// system.
TEST(FileServers, TargetsOfSixteenThousandSegmentsAreMappedRight) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "tavro index");
  std::string deep;
  for (int i = 0; i < 99; ++i) deep += "d/";
  in.write("assets/scratch_build/" + deep + "found.txt", "deep inside");
  harness::ProcessOptions options;
  options.env.emplace_back("TAVRO_HTTP_HEADER_LIMIT", "65536");
  auto server = harness::start_server(in, options);

  // 99 kept folders, 7,950 names each taken back by a "..", the file.
  auto target = [&](std::string_view file) {
    std::string t = "/" + deep;
    for (int i = 0; i < 7'950; ++i) t += "x/";
    for (int i = 0; i < 7'950; ++i) t += "../";
    return t.append(file);
  };
  const std::string found = target("found.txt");
  ASSERT_EQ(std::count(found.begin(), found.end(), '/'), 16'000);
  Connection c(server.port);
  c.send(harness::request("GET", found));
  auto r = c.read_response();
  ASSERT_TRUE(r) << c.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "deep inside");
  c.send(harness::request("GET", target("missing.txt")));
  r = c.read_response();
  ASSERT_TRUE(r) << c.error();
  EXPECT_EQ(r->status, 404);

  // Under the default limit: 15,800 names kept and 200 taken back.
  harness::ProcessOptions defaults;
  auto plain = harness::start_server(in, defaults);
  std::string kept_long;
  for (int i = 0; i < 15'800; ++i) kept_long += "/a";
  for (int i = 0; i < 200; ++i) kept_long += "/..";
  EXPECT_EQ(harness::get(plain.port, kept_long).status, 404);
  EXPECT_EQ(harness::get(plain.port, "/index.html").body, "tavro index");
  EXPECT_TRUE(plain.process->running()) << plain.process->transcript();
}

std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return "(none)";
  std::string t = content_type->substr(0, content_type->find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

TEST(FileServers, ContentTypesComeFromTheExtensionWithoutRegardToCase) {
  TempInstall in;
  struct Case {
    const char* file;
    std::set<std::string> accepted;  // media types a browser runs or shows
  };
  const Case cases[] = {
      {"app.js", {"text/javascript", "application/javascript"}},
      {"module.mjs", {"text/javascript", "application/javascript"}},
      {"module.cjs", {"text/javascript", "application/javascript"}},
      {"page.htm", {"text/html"}},
      {"app.webmanifest", {"application/manifest+json"}},
      {"style.css", {"text/css"}},
      {"data.json", {"application/json"}},
      {"app.js.map", {"application/json"}},
      {"module.wasm", {"application/wasm"}},
      {"icon.svg", {"image/svg+xml"}},
      {"image.png", {"image/png"}},
      {"photo.jpg", {"image/jpeg"}},
      {"photo.jpeg", {"image/jpeg"}},
      {"anim.gif", {"image/gif"}},
      {"image.webp", {"image/webp"}},
      {"anim.apng", {"image/apng"}},
      {"image.avif", {"image/avif"}},
      {"image.bmp", {"image/bmp", "image/x-ms-bmp"}},
      {"favicon.ico", {"image/x-icon", "image/vnd.microsoft.icon"}},
      {"pointer.cur", {"image/x-icon", "image/vnd.microsoft.icon", "image/x-win-bitmap"}},
      {"font.woff", {"font/woff", "application/font-woff"}},
      {"font.woff2", {"font/woff2"}},
      {"font.ttf", {"font/ttf", "application/x-font-ttf"}},
      {"font.otf", {"font/otf", "application/x-font-opentype"}},
      {"font.eot", {"application/vnd.ms-fontobject"}},
      {"sound.mp3", {"audio/mpeg"}},
      {"sound.wav", {"audio/wav", "audio/x-wav", "audio/wave"}},
      {"sound.ogg", {"audio/ogg", "application/ogg"}},
      {"sound.oga", {"audio/ogg"}},
      {"sound.opus", {"audio/ogg", "audio/opus"}},
      {"sound.m4a", {"audio/mp4", "audio/x-m4a"}},
      {"sound.aac", {"audio/aac"}},
      {"sound.flac", {"audio/flac", "audio/x-flac"}},
      {"sound.weba", {"audio/webm"}},
      {"clip.mp4", {"video/mp4"}},
      {"clip.webm", {"video/webm"}},
      {"manual.pdf", {"application/pdf"}},
      {"bundle.zip", {"application/zip"}},
      {"notes.txt", {"text/plain"}},
      {"feed.xml", {"text/xml", "application/xml"}},
      {"LOGO.PNG", {"image/png"}},
      {"Data.Json", {"application/json"}},
      {"SCRIPT.JS", {"text/javascript", "application/javascript"}},
      {"PAGE.HTM", {"text/html"}},
  };
  for (const auto& c : cases) in.write(std::string("assets/tavro_build/") + c.file, c.file);
  in.write("assets/tavro_build/index.html", "<p>index</p>");
  in.write("assets/tavro_build/blob.unknownext", "unknown");
  in.write("assets/tavro_build/LICENSE", "no extension");
  auto server = harness::start_server(in);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto r = harness::get(server.port, std::string("/") + c.file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.file);
    EXPECT_TRUE(c.accepted.contains(media_type(r.header("Content-Type"))))
        << r.header("Content-Type").value_or("(none)");
  }
  // The start page of every application depends on this exact value.
  for (const char* target : {"/", "/index.html"}) {
    EXPECT_EQ(harness::get(server.port, target).header("Content-Type"), std::string(HTML));
  }
  // Unknown extensions are still served, just without a type.
  for (const char* target : {"/blob.unknownext", "/LICENSE"}) {
    SCOPED_TRACE(target);
    const auto r = harness::get(server.port, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("Content-Type")) << *r.header("Content-Type");
  }
}

std::string binary_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(FileServers, BodiesComeBackByteForByteOnOneKeptAliveConnection) {
  TempInstall in;
  const std::string big = binary_bytes(5 * 1024 * 1024 + 17);
  in.write("assets/tavro_build/big.bin", big);
  in.write("assets/tavro_build/empty.txt", "");
  in.write("assets/scratch_build/nul.bin", std::string("a\0b\0\xff\xfe", 6));
  in.write("assets/tavro_build/index.html", "tavro index");
  auto server = harness::start_server(in);

  Connection c(server.port);
  struct Case {
    const char* target;
    std::string body;
  };
  const Case cases[] = {
      {"/big.bin", big}, {"/empty.txt", ""}, {"/nul.bin", std::string("a\0b\0\xff\xfe", 6)},
      {"/", "tavro index"}, {"/big.bin", big},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    c.send(harness::request("GET", k.target));
    const auto r = c.read_response();
    ASSERT_TRUE(r) << c.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == k.body) << r->body.size() << " bytes instead of " << k.body.size();
  }

  // Pipelined: both requests in one write, answered in order.
  c.send(harness::request("GET", "/empty.txt") + harness::request("GET", "/"));
  const auto first = c.read_response();
  const auto second = c.read_response();
  ASSERT_TRUE(first && second) << c.error();
  EXPECT_EQ(first->body, "");
  EXPECT_EQ(second->body, "tavro index");
}

}  // namespace
