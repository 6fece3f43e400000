/*
 * Tests how a request target becomes a file on disk and how that file is served. The free tests
 * check `relative_file_name`, which folds ".." segments and refuses some segments outright, and
 * `content_type_for`, which picks a type from the last extension. The `FileServing` fixture fills
 * two temporary directories in `SetUp`, and each test calls `start` for its own server with both
 * mounted at "/". The cases show that rank 1 is asked first and that a miss passes on to the next
 * rank. Other tests cover per-rank I/O warnings, streaming of large files, files re-read after a
 * second, and a fatal error when a server is built on a non-directory.
 */
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using testing_support::CleanHttpEnv;
using testing_support::get;
using testing_support::LogCapture;
using testing_support::RunningServer;
using testing_support::TempDir;
using testing_support::test_config;

// A ".." above the root is dropped rather than refused, so "/../b.css" still names "b.css". A
// segment that begins with "." is refused, and "." alone is too. Where '*', '<' and '>' are
// refused depends on their position: the refused cases put them at one end, while the last
// accepted case puts them at the other end and passes unchanged.
TEST(FileServerPaths, SegmentRules) {
  struct Case {
    std::vector<std::string> segments;
    std::optional<std::string> path;  // nothing: refused
  };
  const Case cases[] = {
      {{}, ""},
      {{"a", "b.css"}, "a/b.css"},
      {{"a", "..", "b.css"}, "b.css"},
      {{"..", "b.css"}, "b.css"},
      {{"..", "..", "a", "..", ".."}, ""},
      {{"a", "b", "..", "..", "..", "c"}, "c"},
      {{".config", "settings.json"}, std::nullopt},
      {{"a", ".cache", "b"}, std::nullopt},
      {{"."}, std::nullopt},
      {{"*star"}, std::nullopt},
      {{"name:"}, std::nullopt},
      {{"name<"}, std::nullopt},
      {{"name>"}, std::nullopt},
      {{"a/b"}, std::nullopt},
      {{"a\\b"}, std::nullopt},
      {{"c:d"}, std::nullopt},
      {{std::string("a\0.png", 6)}, std::nullopt},
      {{"a.", "b*", "<c", ">d"}, "a./b*/<c/>d"},
      {{"ünïcode", "fïle.txt"}, "ünïcode/fïle.txt"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Rebuilds the target as "/a/b" for the trace. An empty segment list shows as "", which
    // identifies the root case.
    for (const auto& s : c.segments) shown += "/" + s;
    SCOPED_TRACE(shown);
    const auto rel = http::relative_file_name(c.segments);
    // A mismatch here ends the whole test, which keeps the `*c.path` below from being reached when
    // only one side holds a value.
    ASSERT_EQ(rel.has_value(), c.path.has_value());
    if (rel) {
      EXPECT_EQ(*rel, *c.path);
    }
  }
}

// A target of 16,000 segments (32 KB and more): blocks of a kept name, a
// name and a ".." that takes it back, then four ".." that remove the last
// four kept names. The path is the kept names in order.
TEST(FileServerPaths, ThousandsOfSegmentsWithDotDots) {
  constexpr std::size_t BLOCKS = 5'332;
  // 16,000 - 3 * 5,332 = 4, so four trailing ".." remain.
  constexpr std::size_t TRAILING = 16'000 - 3 * BLOCKS;
  std::vector<std::string> segments;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < BLOCKS; ++i) {
    kept.push_back("s" + std::to_string(i));
    // Each block adds three segments, and the "t" and ".." cancel each other, leaving only the
    // kept name.
    segments.insert(segments.end(), {kept.back(), "t", ".."});
  }
  segments.insert(segments.end(), TRAILING, "..");
  // The four trailing ".." remove four kept names, which takes 5,332 down to 5,328 and makes
  // "s5327" the last.
  kept.resize(kept.size() - TRAILING);
  std::string expected;
  // The separator goes only between names, so there is no leading or trailing "/".
  for (const std::string& k : kept) expected += (expected.empty() ? "" : "/") + k;

  ASSERT_EQ(segments.size(), 16'000u);
  const auto name = http::relative_file_name(segments);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, expected);
  const std::filesystem::path rel(*name);
  // A path of as many components, not one long name.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(rel.begin(), rel.end())), kept.size());
  EXPECT_EQ(rel.filename(), kept.back());
  // One refused segment anywhere refuses the whole.
  segments[9'999] = ".hidden";
  EXPECT_FALSE(http::relative_file_name(segments));
}

// What a browser needs for each kind of file the applications ship, written
// from the types browsers expect: text that a page shows or runs carries its
// character set, a script does not (its type is the one the HTML standard
// names), and binary media carry none.
struct TypeCase {
  const char* extension;
  const char* type;
};
// Text types meant for pages carry "; charset=utf-8", while JSON, scripts and binary types carry
// none.
constexpr TypeCase EXPECTED_TYPES[] = {
    // Pages, scripts, styles and data.
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    // Images.
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"cur", "image/x-icon"},
    // Fonts.
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    // Sound and video.
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"weba", "audio/webm"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
};

// Only ASCII a–z are changed, so the other bytes of a name pass through as they are.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

TEST(ContentTypes, EveryKnownExtensionInAnyCaseAndPlace) {
  for (const TypeCase& c : EXPECTED_TYPES) {
    const std::string ext = c.extension;
    // The last extension decides, wherever the file lies and however its
    // name is written.
    for (const std::string& name :
         {"file." + ext, "FILE." + upper(ext), "a/b.c/Name." + ext, "archive.tar." + ext}) {
      EXPECT_EQ(http::content_type_for(name), c.type) << name;
    }
  }
}

TEST(ContentTypes, NamesWithoutAKnownExtensionHaveNone) {
  // A dot in a directory name does not count, and a trailing dot gives no extension. Near misses
  // such as "jsx", "htmlx", "xhtm" and "j" must match nothing, so the whole last extension is
  // compared. "" means that no type is known.
  for (const char* name : {"blob.unknownext", "noextension", "dir.d/noext", "dir.html/noext",
                           "file.", "file.js.", "file.jsx", "file.htmlx", "file.xhtm", "file.j"}) {
    EXPECT_EQ(http::content_type_for(name), "") << name;
  }
}

class FileServing : public testing::Test {
 protected:
  CleanHttpEnv env;
  LogCapture log;
  TempDir first;   // rank 1
  TempDir second;  // rank 2

  // "both.css" exists in both directories, to show which rank wins. "noindex" is an empty
  // directory in `first` but has an index in `second`, so a directory without an index passes on
  // to the next rank.
  void SetUp() override {
    first.write("index.html", "first index");
    first.write("docs/index.html", "docs index");
    first.mkdir("noindex");
    first.write("both.css", "first css");
    first.write("b.css", "b css");
    first.write(".hidden", "secret");
    first.write("a/.cache/b", "cached");
    first.write("data.unknownext", "raw");
    first.write("index.html.d/x", "x");
    second.write("both.css", "second css");
    second.write("noindex/index.html", "second noindex index");
    second.write("only-second.js", "js");
  }

  RunningServer start() {
    http::Server server(test_config());
    // Both servers sit at the same base, so rank alone decides which one is asked first.
    server.mount("/", http::FileServer(first.path(), {.index = true}).rank(1));
    server.mount("/", http::FileServer(second.path(), {.index = true}).rank(2));
    return RunningServer(std::move(server));
  }
};

TEST_F(FileServing, RequestsAcrossRanks) {
  RunningServer running = start();
  struct Case {
    const char* target;
    unsigned status;
    const char* body;  // for 200
    const char* type;  // "" when none is sent
  };
  // Encoded dots ("%2e%2e") go through the same folding as plain "..". An encoded slash ("%2F")
  // stays inside one segment and is refused, even though "docs/index.html" exists. "%00" is
  // refused as a NUL byte. "/docs" without a trailing slash is answered with its index directly.
  const Case cases[] = {
      {"/", 200, "first index", "text/html; charset=utf-8"},
      {"/index.html", 200, "first index", "text/html; charset=utf-8"},
      {"/docs", 200, "docs index", "text/html; charset=utf-8"},
      {"/docs/", 200, "docs index", "text/html; charset=utf-8"},
      {"/noindex", 200, "second noindex index", "text/html; charset=utf-8"},
      {"/both.css", 200, "first css", "text/css; charset=utf-8"},
      {"/only-second.js", 200, "js", "text/javascript"},
      {"/a/../b.css", 200, "b css", "text/css; charset=utf-8"},
      {"/../b.css", 200, "b css", "text/css; charset=utf-8"},
      {"/%2e%2e/%2e%2e/b.css", 200, "b css", "text/css; charset=utf-8"},
      {"/data.unknownext", 200, "raw", ""},
      {"/.hidden", 404, nullptr, nullptr},
      {"/a/.cache/b", 404, nullptr, nullptr},
      {"/missing.txt", 404, nullptr, nullptr},
      {"/docs%2Findex.html", 404, nullptr, nullptr},
      {"/both.css%00.png", 404, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(running.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    // No redirect is ever sent, not even for a directory named without its slash.
    EXPECT_FALSE(reply.has("Location"));
    testing_support::expect_security_headers(reply);
    // Body and type are nullptr for the non-200 cases, so the loop must skip them before they are
    // compared.
    if (c.status != 200) continue;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Content-Type"), c.type);
    // An empty expected type means that the header is absent, not that it is sent empty.
    EXPECT_EQ(reply.has("Content-Type"), *c.type != '\0');
  }
}

// File servers mounted at different bases see different tails of one
// request: each must look up its own, whichever asks first.
TEST_F(FileServing, ServersAtDifferentBasesEachMapTheirOwnTail) {
  TempDir outer;  // mounted at "/"
  TempDir inner;  // mounted at "/static"
  outer.write("app.js", "outer app");
  // Giving `outer` its own "static/" directory makes "/static/app.js" exist for both servers, so
  // only rank can decide between them.
  outer.write("static/app.js", "outer static app");
  outer.write("static/outer-only.js", "outer only");
  inner.write("app.js", "inner app");
  inner.write("inner-only.js", "inner only");
  struct Case {
    const char* target;
    const char* body;  // nullptr: 404
  };
  struct Order {
    const char* name;
    int outer_rank;
    int inner_rank;
    std::vector<Case> cases;
  };
  // In each order, a file that only the later-ranked server has is still found. The "x/.." target
  // checks that ".." is folded within the tail after the mount base. "/app.js" can only reach
  // `outer`, since `inner` sees only targets under "/static".
  const Order orders[] = {
      {"outer first", 1, 2,
       {{"/static/app.js", "outer static app"},
        {"/static/inner-only.js", "inner only"},
        {"/static/x/../inner-only.js", "inner only"},
        {"/app.js", "outer app"},
        {"/static/missing.js", nullptr}}},
      {"inner first", 2, 1,
       {{"/static/app.js", "inner app"},
        {"/static/outer-only.js", "outer only"},
        {"/static/x/../outer-only.js", "outer only"},
        {"/app.js", "outer app"},
        {"/static/missing.js", nullptr}}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    http::Server server(test_config());
    server.mount("/", http::FileServer(outer.path()).rank(order.outer_rank));
    server.mount("/static", http::FileServer(inner.path()).rank(order.inner_rank));
    RunningServer running(std::move(server));
    for (const Case& c : order.cases) {
      SCOPED_TRACE(c.target);
      const auto reply = get(running.port(), c.target);
      EXPECT_EQ(reply.status, c.body ? 200u : 404u);
      if (c.body) {
        EXPECT_EQ(reply.body, c.body);
      }
    }
  }
}

TEST_F(FileServing, AMissingFileLogsOneIoWarningPerRankThen404) {
  RunningServer running = start();
  EXPECT_EQ(get(running.port(), "/missing.txt").status, 404u);
  // Two warnings, one per rank, show that both servers tried the disk before the request fell
  // through to the router's 404.
  EXPECT_EQ(log.count("warning: I/O Error: No such file or directory"), 2u) << log.all();
  EXPECT_TRUE(log.contains("GET /missing.txt => no matching route: 404"));
}

TEST_F(FileServing, ARefusedSegmentPassesOnWithoutTouchingTheDisk) {
  RunningServer running = start();
  // ".hidden" is refused by the segment rules, so no server opens anything and no I/O warning
  // appears, unlike "/missing.txt".
  EXPECT_EQ(get(running.port(), "/.hidden").status, 404u);
  EXPECT_FALSE(log.contains("I/O Error")) << log.all();
}

TEST_F(FileServing, LargeFilesAreStreamedWhole) {
  // 3 * 1,048,576 + 7 = 3,145,735 bytes, a size that is no power of two. The repeating a–z pattern
  // makes a missing or repeated stretch show up as a mismatch.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  first.write("big.bin", big);
  RunningServer running = start();
  const auto reply = get(running.port(), "/big.bin");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(big.size()));
  // Comparing with `EXPECT_TRUE` keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(reply.body == big);
}

// Files stay open between requests for up to a second, so a change made on
// disk shows only after that; it must show then, whichever way the file was
// changed.
TEST_F(FileServing, AFileChangedOnDiskIsServedFreshAfterASecond) {
  struct Case {
    const char* name;
    // A plain function pointer, so each change must be a lambda that captures nothing.
    void (*change)(const TempDir& dir, const std::string& name);
    unsigned status;
    const char* body;  // for 200
  };
  const Case cases[] = {
      {"renamed-over.css",
       [](const TempDir& dir, const std::string& name) {
         // The rename replaces the directory entry, so a descriptor that is still open keeps
         // reading the old file. The new content is longer than the old to show that the served
         // length follows the new file.
         const auto fresh = dir.write(name + ".new", "replaced by rename, longer than before");
         std::filesystem::rename(fresh, dir.path() / name);
       },
       200, "replaced by rename, longer than before"},
      {"rewritten.css",
       [](const TempDir& dir, const std::string& name) { dir.write(name, "short"); }, 200,
       "short"},
      {"removed.css",
       [](const TempDir& dir, const std::string& name) {
         std::filesystem::remove(dir.path() / name);
       },
       404, nullptr},
  };
  // Every file is written before the server starts, so the first requests see the "old" content.
  for (const Case& c : cases) first.write(c.name, std::string("old ") + c.name);
  RunningServer running = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the second request is the one answered from the open file.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(get(running.port(), std::string("/") + c.name).body, std::string("old ") + c.name);
    c.change(first, c.name);
  }
  // Waits 1,100 ms, just past the one-second period during which files stay open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get(running.port(), std::string("/") + c.name);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
      // The type still follows the name's extension after the file is replaced.
      EXPECT_EQ(reply.header("Content-Type"), "text/css; charset=utf-8");
    }
  }
  // A missing file is looked up again on every request, never remembered.
  const std::size_t warned = log.count("warning: I/O Error: No such file or directory");
  EXPECT_EQ(get(running.port(), "/removed.css").status, 404u);
  // Two more warnings, one per rank, show that the removed file was looked up on disk again rather
  // than answered from memory.
  EXPECT_EQ(log.count("warning: I/O Error: No such file or directory"), warned + 2) << log.all();
}

TEST(FileServerCreation, ANonDirectoryIsLoggedAndFatal) {
  TempDir dir;
  const auto file = dir.write("plain-file", "x");
  // A path that does not exist and a regular file both count as "not a directory".
  for (const auto& path : {dir.path() / "missing", file}) {
    SCOPED_TRACE(path.string());
    // A fresh capture for each path, so that the counts below see only this construction.
    LogCapture log;
    // `raised` stays empty if the constructor does not throw, and the check after the catch then
    // fails.
    std::string raised;
    try {
      http::FileServer server(path, {.index = true});
    } catch (const runtime::FatalError& e) {
      raised = e.message();
    }
    EXPECT_EQ(raised, "invalid directory: refusing to continue");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.all();
    // `rfind` from position 0 returning 0 is a starts-with test.
    EXPECT_EQ(lines[0].rfind("error: ", 0), 0u);
    EXPECT_NE(lines[0].find(path.string()), std::string::npos);
    EXPECT_NE(lines[0].find("is not a directory"), std::string::npos);
    EXPECT_EQ(lines[1], "warning: Aborting early to prevent inevitable handler error.\n");
  }
}

}  // namespace
