/*
 * Pins the text the server injects into HTML pages and where it lands. HISTORY_RESET_SCRIPT and
 * BACK_LINK are fixed strings, and back_link(port) rebuilds the link for any port. insert_after
 * puts text after the first exact match of a marker, and rewrite_page uses it to place the script
 * after the first "<head>" and the port's link after the first "<body>".
 */
#include "server/rewrite.hpp"
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

using tavro::BACK_LINK;
using tavro::HISTORY_RESET_SCRIPT;

// These are owned copies, so the case tables below can build expected pages with operator+.
const std::string SCRIPT(HISTORY_RESET_SCRIPT);
const std::string LINK(BACK_LINK);

TEST(RewriteTexts, ExactBytes) {
  EXPECT_EQ(HISTORY_RESET_SCRIPT, R"(<script>history.replaceState(null, "", "/");</script>)");
  // The sizes guard the exact bytes too, and GrowsBy53And367And420 relies on them: 53 + 367 = 420.
  EXPECT_EQ(HISTORY_RESET_SCRIPT.size(), 53u);
  EXPECT_EQ(BACK_LINK.size(), 367u);
  EXPECT_EQ(BACK_LINK,
            "<a href=\"http://localhost:3123/#/kitSelection\" "
            "onclick=\"window.location.href=this.href;window.location.reload();return false;\" "
            "style=\"position:fixed;bottom:5%;left:2.5%;width:60px;height:60px;"
            "transform:translate(-2.5%,4%);z-index:2147483647;cursor:pointer;display:block;\">"
            "<img src=\"/static/media/back@2x.1f99fb66.png\" alt=\"Back\" "
            "style=\"width:100%;height:100%;\" /></a>");
  EXPECT_EQ(BACK_LINK.find('\n'), std::string_view::npos);
  // At the default port the built link matches the constant byte for byte.
  EXPECT_EQ(tavro::back_link(tavro::DEFAULT_PORT), BACK_LINK);
}

// What the link must do, whatever its exact bytes: lead to the main
// application's kit selection on the launcher's own port, reload there,
// stay above the page, and show a picture the main application ships.
TEST(RewriteTexts, TheBackLinkLeadsHomeAndShowsAPictureTheMainAppShips) {
  for (const std::uint16_t port : {std::uint16_t(3123), std::uint16_t(8080)}) {
    SCOPED_TRACE(port);
    const std::string link = tavro::back_link(port);
    // rfind with position 0 is a prefix test: the link must start with the href for this very
    // port.
    EXPECT_EQ(link.rfind("<a href=\"http://localhost:" + std::to_string(port) + "/#/kitSelection\"", 0),
              0u);
    EXPECT_TRUE(link.ends_with("</a>"));
    EXPECT_NE(link.find("window.location.reload()"), std::string::npos);
    EXPECT_NE(link.find("position:fixed;"), std::string::npos);
    EXPECT_NE(link.find("z-index:2147483647;"), std::string::npos);
    const std::string src_attr = "<img src=\"";
    const auto src = link.find(src_attr);
    ASSERT_NE(src, std::string::npos);
    const auto begin = src + src_attr.size();
    const std::string picture = link.substr(begin, link.find('"', begin) - begin);
    ASSERT_TRUE(picture.starts_with("/"));
    // The path is looked up in the main application's sample build, so renaming or removing that
    // asset there fails this test.
    EXPECT_TRUE(std::filesystem::is_regular_file(TAVRO_SAMPLE_ASSETS "/tavro_build" + picture))
        << picture << " is not a file of the main application";
    EXPECT_NE(link.find("alt=\"Back\""), std::string::npos);
  }
}

TEST(RewriteTexts, TheBackLinkCarriesThePortInUse) {
  const std::string link = tavro::back_link(8080);
  // 8080 has four digits like 3123, so the size stays 367.
  EXPECT_EQ(link.size(), 367u);
  EXPECT_EQ(link.rfind(R"(<a href="http://localhost:8080/#/kitSelection" )", 0), 0u);
  std::string expected(BACK_LINK);
  // Swapping the first 3123 for 8080 must give exactly the 8080 link, so the port is the only part
  // that varies.
  expected.replace(expected.find("3123"), 4, "8080");
  EXPECT_EQ(link, expected);
  // Digit count alone changes the size: port 0 is three bytes shorter (364) and 65535 one byte
  // longer (368).
  EXPECT_EQ(tavro::back_link(0).size(), 364u);
  EXPECT_EQ(tavro::back_link(65535).size(), 368u);
  EXPECT_NE(tavro::back_link(65535).find("localhost:65535/#/"), std::string::npos);
}

// Matching is byte-exact and case-sensitive, with no knowledge of HTML. Upper case, attributes, or
// tags that merely contain "head" do not match. A marker inside a comment still counts, and only
// the first of several gets the text.
TEST(InsertAfter, FirstExactOccurrenceOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"no marker here", "no marker here"},
      {"<head>", "<head>++"},
      {"a<head>b<head>c", "a<head>++b<head>c"},
      {"<HEAD>x", "<HEAD>x"},
      {"<head >x", "<head >x"},
      {"<head lang=\"en\">x", "<head lang=\"en\">x"},
      {"<header><thead>", "<header><thead>"},
      {"<!-- <head> --><head>", "<!-- <head>++ --><head>"},
      {"<hea", "<hea"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = tavro::insert_after(c.text, "<head>", "++");
    EXPECT_EQ(out, c.expected);
  }
  // One allocation sized to the result: nothing to spare.
  const std::string page(1000, 'x');
  const std::string out = tavro::insert_after(page + "<head>", "<head>", std::string(500, 'y'));
  // 1000 bytes + 6 for "<head>" + 500 inserted = 1506.
  EXPECT_EQ(out.size(), 1506u);
  // Capacity equal to size shows the result was reserved once at its final length.
  EXPECT_EQ(out.capacity(), out.size());
}

// Head and body are searched independently, each at its first exact occurrence, so their order in
// the page does not matter. In "<body><head><body>" the link follows the first <body> and the
// script follows <head>, which comes later.
TEST(RewritePage, InsertsScriptAfterHeadAndLinkAfterBody) {
  struct Case {
    std::string page;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, not HTML", "plain text, not HTML"},
      {"<html><head><title>t</title></head><body><p>x</p></body></html>",
       "<html><head>" + SCRIPT + "<title>t</title></head><body>" + LINK + "<p>x</p></body></html>"},
      {"<head>only", "<head>" + SCRIPT + "only"},
      {"<body>only", "<body>" + LINK + "only"},
      {"x<body>", "x<body>" + LINK},
      {"<body><head><body>", "<body>" + LINK + "<head>" + SCRIPT + "<body>"},
      {"<head><head><body><body>", "<head>" + SCRIPT + "<head><body>" + LINK + "<body>"},
      {"<HEAD><BODY>", "<HEAD><BODY>"},
      {"<head class=\"a\"><body class=\"b\">", "<head class=\"a\"><body class=\"b\">"},
      {"<table><tbody></tbody></table>", "<table><tbody></tbody></table>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(tavro::rewrite_page(c.page, tavro::DEFAULT_PORT), c.expected);
  }
}

TEST(RewritePage, GrowsBy53And367And420) {
  const std::string page = "<html><head></head><body></body></html>";
  // 53 bytes for the script and 367 for the link at a four-digit port; a page with both grows by
  // 420.
  EXPECT_EQ(tavro::rewrite_page("<head>", 3123).size(), 6u + 53);
  EXPECT_EQ(tavro::rewrite_page("<body>", 3123).size(), 6u + 367);
  EXPECT_EQ(tavro::rewrite_page(page, 3123).size(), page.size() + 420);
}

TEST(RewritePage, TheLinkFollowsThePortGiven) {
  const std::string out = tavro::rewrite_page("<head><body>", 40123);
  EXPECT_EQ(out, "<head>" + SCRIPT + "<body>" + tavro::back_link(40123));
  // "40123/#" holds "0123/#" but not "3123/#", so this find catches only a leftover default port.
  EXPECT_EQ(out.find("3123/#"), std::string::npos);
  EXPECT_NE(out.find("http://localhost:40123/#/kitSelection"), std::string::npos);
}

}  // namespace
