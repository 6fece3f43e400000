// What a hostile or broken client can send: malformed requests, oversized
// heads, paths that try to climb out of the asset folders, and clients that
// vanish mid-answer, bodies whose framing cannot be trusted or that arrive
// in awkward pieces. Each gets a clear answer or a closed connection, no
// file outside the folders ever leaks, no body is ever taken for a request,
// and the server keeps serving.

#include "e2e.hpp"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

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

// A request that a second one hides in: the body bytes, read as a request
// of their own, would fetch a file that only the hidden request asks for.
constexpr std::string_view HIDDEN_REQUEST = "GET /static/keep.txt HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(BadInput, TransferCodingsThatHideWhereTheBodyEndsAreRefusedAndTheConnectionClosed) {
  TempInstall in;
  place_secrets(in);
  auto server = harness::start_server(in);
  const std::string hidden(HIDDEN_REQUEST);
  const struct {
    const char* what;
    std::string headers;  // the framing lines of the first request
    std::string body;
  } cases[] = {
      {"an unknown coding", "Transfer-Encoding: xchunked\r\n", "0\r\n\r\n" + hidden},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n" + hidden},
      {"a known coding alone", "Transfer-Encoding: gzip\r\n", hidden},
      {"identity", "Transfer-Encoding: identity\r\n", hidden},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + hidden},
      {"chunked, then another field line with a coding",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "0\r\n\r\n" + hidden},
      {"an empty coding", "Transfer-Encoding: \r\n", hidden},
      {"a list without a coding", "Transfer-Encoding: ,\r\n", hidden},
      {"something that is no coding", "Transfer-Encoding: chunked\"\r\n", "0\r\n\r\n" + hidden},
      {"a length before the coding",
       "Content-Length: " + std::to_string(5 + hidden.size()) + "\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n" + hidden},
      {"the coding before a length",
       "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(5 + hidden.size()) + "\r\n",
       "0\r\n\r\n" + hidden},
      {"an unknown coding and a length",
       "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(server.port);
    conn.send("POST / HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body);
    const auto r = conn.read_response(std::chrono::seconds(15));
    ASSERT_TRUE(r) << conn.error();
    EXPECT_TRUE(r->status == 400 || r->status == 501) << describe(*r);
    expect_security_headers(*r);
    EXPECT_TRUE(conn.wait_closed(std::chrono::seconds(15))) << "the connection stays open";
    const auto second = conn.read_response(std::chrono::seconds(1));
    EXPECT_FALSE(second) << "the body was answered as a request: " << describe(*second);
  }
  // HTTP/1.0 has no transfer codings at all.
  {
    Connection conn(server.port);
    conn.send("POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden);
    const auto r = conn.read_response(std::chrono::seconds(15));
    ASSERT_TRUE(r) << conn.error();
    EXPECT_EQ(r->status, 400) << describe(*r);
    EXPECT_TRUE(conn.wait_closed(std::chrono::seconds(15)));
    EXPECT_FALSE(conn.read_response(std::chrono::seconds(1)));
  }
  expect_still_serving(server);
}

TEST(BadInput, ChunkedBodiesEndingInChunkedCodingsAreReadToTheirEnd) {
  TempInstall in;
  place_secrets(in);
  auto server = harness::start_server(in);
  // A body the server can frame is dropped and the request after it on
  // the same connection answered: its bytes were taken as a body, not as a
  // request.
  for (const char* codings : {"chunked", "Chunked", "gzip, chunked", "deflate ,chunked"}) {
    SCOPED_TRACE(codings);
    Connection conn(server.port);
    conn.send("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(codings) +
              "\r\n\r\n" + "1a\r\n" + std::string(HIDDEN_REQUEST).substr(0, 26) + "\r\n0\r\n\r\n" +
              harness::request("GET", "/static/keep.txt"));
    const auto first = conn.read_response(std::chrono::seconds(15));
    ASSERT_TRUE(first) << conn.error();
    EXPECT_EQ(first->status, 200) << describe(*first);
    EXPECT_EQ(first->body, "tavro index");
    const auto second = conn.read_response(std::chrono::seconds(15));
    ASSERT_TRUE(second) << conn.error();
    EXPECT_EQ(second->body, "static");
  }
  expect_still_serving(server);
}

// The end of a chunked body in pieces, each sent on its own after a pause,
// so that the server reads them one by one. A build with assertions on
// checks here how the server feeds its request parser.
TEST(BadInput, AChunkedBodyWhoseEndArrivesInPiecesIsAnswered) {
  TempInstall in;
  place_secrets(in);
  auto server = harness::start_server(in);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::vector<std::string> pieces;  // sent after the head, one by one
  } cases[] = {
      {"last chunk, then the blank line", {"0\r\n", "\r\n"}},
      {"last chunk, then CR, then LF", {"0\r\n", "\r", "\n"}},
      {"the size alone", {"0", "\r\n\r\n"}},
      {"the size and CR", {"0\r", "\n\r\n"}},
      {"all but the final LF", {"0\r\n\r", "\n"}},
      {"byte by byte", {"0", "\r", "\n", "\r", "\n"}},
      {"a data chunk, then the last chunk in pieces", {"5\r\nhello\r\n", "0\r\n", "\r", "\n"}},
      {"a data chunk split from its CRLF", {"5\r\nhello", "\r\n0\r\n", "\r\n"}},
      {"last chunk, then a trailer", {"0\r\n", "X-Trailer: 1\r\n", "\r\n"}},
      {"last chunk, then a trailer byte by byte", {"0\r\n", "X", "-T: 1\r\n", "\r", "\n"}},
      {"a chunk extension", {"0;ext=1\r\n", "\r", "\n"}},
  };
  for (const bool head_with_first_piece : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (head_with_first_piece ? ", head with it" : ""));
      Connection conn(server.port);
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i == 0 && head_with_first_piece) {
          conn.send(head + c.pieces[0]);
          continue;
        }
        if (i == 0) conn.send(head);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        conn.send(c.pieces[i]);
      }
      const auto r = conn.read_response(std::chrono::seconds(15));
      ASSERT_TRUE(r) << conn.error() << "\n" << server.process->transcript();
      EXPECT_EQ(r->status, 200) << describe(*r);
      // The connection is still in step: the next request gets its own answer.
      conn.send(harness::request("GET", "/static/keep.txt"));
      const auto next = conn.read_response(std::chrono::seconds(15));
      ASSERT_TRUE(next) << conn.error();
      EXPECT_EQ(next->body, "static");
    }
  }
  expect_still_serving(server);
}

// A client that sends "Expect: 100-continue" waits for the go-ahead (or
// the answer) before it sends its body.
TEST(BadInput, ExpectContinueIsAnswered) {
  TempInstall in;
  place_secrets(in);
  auto server = harness::start_server(in);
  constexpr auto WAIT = std::chrono::seconds(15);

  // Reads the go-ahead if it comes before the answer; then the answer.
  auto read_answer = [&](Connection& conn, std::optional<std::string> body_after_continue) {
    auto r = conn.read_response(WAIT);
    if (r && r->status == 100) {
      EXPECT_EQ(r->version, "HTTP/1.1");
      if (body_after_continue) conn.send(*body_after_continue);
      r = conn.read_response(WAIT);
    }
    return r;
  };

  const struct {
    const char* what;
    std::string head;
    std::string body;  // sent only after a 100 Continue
    int status;
  } cases[] = {
      {"with a body", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello", 200},
      {"with a chunked body",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 200},
      {"with an empty body", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
       "", 200},
      {"without a body", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(server.port);
    conn.send(c.head);
    const auto r = read_answer(conn, c.body);
    ASSERT_TRUE(r) << conn.error();
    EXPECT_EQ(r->status, c.status) << describe(*r);
    EXPECT_EQ(r->body, "tavro index");
    // Kept alive and in step.
    conn.send(harness::request("GET", "/static/keep.txt"));
    const auto next = conn.read_response(WAIT);
    ASSERT_TRUE(next) << conn.error();
    EXPECT_EQ(next->body, "static");
  }

  // A body over the limit is refused at once, before the client sends it.
  {
    Connection conn(server.port);
    conn.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(64 * 1024 * 1024) + "\r\n\r\n");
    const auto r = conn.read_response(WAIT);
    ASSERT_TRUE(r) << conn.error();
    EXPECT_EQ(r->status, 413) << describe(*r);
    EXPECT_TRUE(conn.wait_closed(WAIT));
  }
  expect_still_serving(server);
}

}  // namespace
