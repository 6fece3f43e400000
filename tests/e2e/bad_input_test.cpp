// What a hostile or broken client can send: malformed requests, oversized
// heads, paths that try to climb out of the asset folders, and clients that
// vanish mid-answer. Each gets a clear answer or a closed connection, no
// file outside the folders ever leaks, and the server keeps serving.

#include "e2e.hpp"

#include <filesystem>
#include <thread>

namespace {

using namespace e2e;
using harness::Connection;
using harness::TempInstall;
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view SECRET = "TOP-SECRET";

// Secrets just outside the asset folders, at every level a climb could
// reach, and in a folder whose name merely starts like an asset folder's.
void place_secrets(const TempInstall& in) {
  in.write("secret.txt", std::string(SECRET) + " next to the executable");
  in.write("assets/secret.txt", std::string(SECRET) + " in assets");
  in.write("assets/tavro_build_secret/s.txt", std::string(SECRET) + " in a look-alike folder");
  in.write("assets/tavro_build/index.html", "tavro index");
  in.write("assets/tavro_build/static/keep.txt", "static");
}

void expect_still_serving(harness::Server& server) {
  EXPECT_TRUE(server.process->running()) << server.process->transcript();
  const auto r = harness::get(server.port, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tavro index");
}

std::string percent_encode_all(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

TEST(BadInput, MalformedRequestsGetA4xxAnswerWithTheSecurityHeaders) {
  TempInstall in;
  place_secrets(in);
  auto server = harness::start_server(in);
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.1 extra\r\n\r\n",
      "GET / XTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost localhost\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n",
      "GET / HTTP/1.1\r\n: no name\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
      "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s,
      "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s,
      "\x01\x02\x03\x04 / HTTP/1.1\r\n\r\n",
  };
  for (const auto& raw : requests) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    Connection c(server.port);
    c.send(raw);
    const auto r = c.read_response(std::chrono::seconds(15));
    ASSERT_TRUE(r) << c.error();
    EXPECT_GE(r->status, 400);
    EXPECT_LT(r->status, 500);
    expect_security_headers(*r);
  }
  expect_still_serving(server);
}

TEST(BadInput, OversizedHeadsAreRefusedNotBuffered) {
  TempInstall in;
  place_secrets(in);
  auto server = harness::start_server(in);
  std::string many_headers;
  for (int i = 0; i < 4000; ++i) many_headers += "X-Header-" + std::to_string(i) + ": value\r\n";
  std::string endless;
  for (int i = 0; i < 100000; ++i) endless += "X-More: 0123456789\r\n";  // ~2 MB, never ends
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one 256 KiB header", harness::request("GET", "/", "X-Big: " + std::string(256 * 1024, 'a') + "\r\n")},
      {"thousands of headers", harness::request("GET", "/", many_headers)},
      {"a 256 KiB target", harness::request("GET", "/" + std::string(256 * 1024, 'a'))},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n" + endless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(server.port);
    conn.send(c.bytes);
    // A 4xx answer, or the connection closed on the client: both refuse.
    if (const auto r = conn.read_response(std::chrono::seconds(15))) {
      EXPECT_GE(r->status, 400) << describe(*r);
      EXPECT_LT(r->status, 500) << describe(*r);
      expect_security_headers(*r);
    } else {
      EXPECT_NE(conn.error().find("closed"), std::string::npos) << conn.error();
    }
  }
  expect_still_serving(server);
}

TEST(BadInput, NoPathReachesAFileOutsideTheAssetFolders) {
  TempInstall in;
  place_secrets(in);
  auto server = harness::start_server(in);
  const std::string absolute = (fs::canonical(in.path()) / "secret.txt").string();
  const std::string targets[] = {
      "/../secret.txt",
      "/../../secret.txt",
      "/static/../../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2e%2e/%2e%2e/secret.txt",
      "/%2E%2E/%2E%2E/secret.txt",
      "/.%2e/.%2e/secret.txt",
      "/%2e./%2e./secret.txt",
      "/..%2fsecret.txt",
      "/..%2f..%2fsecret.txt",
      "/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/static/..%2f..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..%5c..%5csecret.txt",
      "/..\\..\\secret.txt",
      "/static\\..\\..\\..\\secret.txt",
      "/..%255c..%255csecret.txt",
      "/..%252f..%252fsecret.txt",
      "/..%c0%af..%c0%afsecret.txt",
      "/..%c1%9c..%c1%9csecret.txt",
      "/....//....//secret.txt",
      "/..;/..;/secret.txt",
      "/secret.txt%00",
      "/..%2f..%2fsecret.txt%00.html",
      "/%2e%2e%00/%2e%2e%00/secret.txt",
      "/%00",
      "/index.html%00.txt",
      "/" + percent_encode_all(absolute),
      "/%2f" + percent_encode_all(absolute.substr(1)),
      "/C:%5c..%5csecret.txt",
      "/../tavro_build_secret/s.txt",
      "/%2e%2e/tavro_build_secret/s.txt",
      "/..%2ftavro_build_secret%2fs.txt",
      "/cobaltrine/..%2f..%2fsecret.txt",
      "/scripting/../../secret.txt",
      "http://localhost/../../secret.txt",
      "http://localhost/..%2f..%2fsecret.txt",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    Connection c(server.port);
    c.send(harness::request("GET", target, "Connection: close\r\n"));
    if (const auto r = c.read_response(std::chrono::seconds(15))) {
      EXPECT_GE(r->status, 400) << describe(*r);
      EXPECT_LT(r->status, 500) << describe(*r);
      EXPECT_EQ(r->body.find(SECRET), std::string::npos) << describe(*r);
    } else {
      EXPECT_NE(c.error().find("closed"), std::string::npos) << c.error();
    }
  }
  expect_still_serving(server);
}

TEST(BadInput, ClientsThatVanishMidAnswerDoNotHurtTheServer) {
  TempInstall in;
  place_secrets(in);
  in.write("assets/tavro_build/big.bin", std::string(16 * 1024 * 1024, 'x'));
  in.write("assets/cobaltrine_build/index.html", "<head><body>" + std::string(1024 * 1024, 'c'));
  auto server = harness::start_server(in);

  for (int i = 0; i < 20; ++i) {
    Connection c(server.port);
    c.send(harness::request("GET", i % 2 == 0 ? "/big.bin" : "/cobaltrine"));
    c.read_some(std::chrono::seconds(10));
    // Every other client leaves with a reset instead of an orderly close.
    if (i % 4 < 2) c.abort();
  }
  // Half a request, then gone.
  for (int i = 0; i < 5; ++i) {
    Connection c(server.port);
    c.send("GET /big.bin HTTP/1.1\r\nHost: x");
  }
  expect_still_serving(server);
  const auto r = harness::get(server.port, "/big.bin");
  EXPECT_EQ(r.body.size(), 16u * 1024 * 1024);
}

}  // namespace
