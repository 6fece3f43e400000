#include "window/window.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "context/app_context.hpp"

namespace {

using deskview::WindowSettings;

// Returns the window's external address, or a marker when external_url gives null, so a failed
// comparison shows which case occurred.
std::string address_of(const WindowSettings& w) {
  const auto* url = w.url.external_url();
  return url ? std::string(url->str()) : "<not external>";
}

TEST(ServerUrl, AddsTheFinalSlashAndDropsTheDefaultPort) {
  const struct {
    std::uint16_t port;
    const char* expected;
  } cases[] = {
      {3123, "http://localhost:3123/"},
      {80, "http://localhost/"},
      {8080, "http://localhost:8080/"},
      {0, "http://localhost:0/"},
      {65535, "http://localhost:65535/"},
  };
  for (const auto& c : cases) {
    // Port 80 is http's default and is dropped, while 0 and 65535 are kept as written.
    EXPECT_EQ(tavro::server_url(c.port).str(), c.expected) << c.port;
  }
}

WindowSettings entry(std::string label, std::string title) {
  WindowSettings w;
  w.label = std::move(label);
  w.title = std::move(title);
  return w;
}

TEST(MainWindowSettings, TakesTheFirstEntryLabelledExactlyMain) {
  // "Main" and "main " fail the exact, case-sensitive match; of the two "main" entries, the first
  // one wins.
  const std::vector<WindowSettings> windows = {entry("Main", "capital"), entry("main ", "blank"),
                                               entry("main", "first"), entry("main", "second")};
  const WindowSettings chosen = tavro::main_window_settings(windows, 4567);
  EXPECT_EQ(chosen.title, "first");
  EXPECT_EQ(address_of(chosen), "http://localhost:4567/");
}

TEST(MainWindowSettings, FallsBackToTheShellDefaultsWhenNoEntryIsMain) {
  for (const auto& windows : {std::vector<WindowSettings>{},
                              std::vector<WindowSettings>{entry("Main", "x"), entry("main ", "y")}}) {
    const WindowSettings chosen = tavro::main_window_settings(windows, 3123);
    // The fallback takes the label "main", an 800 by 600 size and the default title, with only the
    // address coming from the port.
    const WindowSettings defaults = deskview::window_settings_default();
    EXPECT_EQ(chosen.label, "main");
    EXPECT_EQ(chosen.title, defaults.title);
    EXPECT_EQ(chosen.width, 800);
    EXPECT_EQ(chosen.height, 600);
    EXPECT_EQ(address_of(chosen), "http://localhost:3123/");
  }
}

TEST(MainWindowSettings, ChangesOnlyTheAddressOfTheConfiguredEntry) {
  const deskview::AppSettings settings = context::app_settings();
  const WindowSettings& configured = settings.app.windows.at(0);
  // The rest of this test relies on the application's first configured window pointing at port
  // 3123.
  ASSERT_EQ(address_of(configured), "http://localhost:3123/");

  WindowSettings chosen = tavro::main_window_settings(settings.app.windows, 9000);
  EXPECT_EQ(address_of(chosen), "http://localhost:9000/");
  EXPECT_EQ(chosen.title, "Tavro");
  EXPECT_EQ(chosen.width, 1200);
  EXPECT_EQ(chosen.height, 800);
  EXPECT_FALSE(chosen.create);
  EXPECT_FALSE(chosen.drag_drop_enabled);
  // Copying the configured url back and comparing whole structs shows the address was the only
  // field changed.
  chosen.url = configured.url;
  EXPECT_TRUE(chosen == configured) << "only the address may differ";
  // The application's own entry keeps its configured address.
  EXPECT_EQ(address_of(settings.app.windows.at(0)), "http://localhost:3123/");
}

TEST(DescribeDuration, ReadsAsInTheMessages) {
  using namespace std::chrono;
  EXPECT_EQ(tavro::describe_duration(tavro::READY_TIMEOUT), "30s");
  EXPECT_EQ(tavro::describe_duration(tavro::READY_POLL_INTERVAL), "100ms");
  // 1500 ms reads as "1.5s", so a sub-second remainder shows as decimal seconds.
  EXPECT_EQ(tavro::describe_duration(milliseconds(1500)), "1.5s");
}

// Wraps the awaited probe in a Task so Runtime::block_on can drive it to completion.
runtime::Task<void> run_wait(std::uint16_t port) { co_await tavro::wait_for_server(port); }

TEST(WaitForServer, ReturnsAtOnceWhenSomethingListensAndWritesNothing) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Constructing the acceptor with an endpoint already listens, so the probe's connection waits in
  // the backlog even though nothing has accepted it yet.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();

  // Capturing stderr lets the test prove a quick success prints no message.
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  runtime::Runtime::block_on(run_wait(port));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(waited, tavro::READY_TIMEOUT);

  // The probe connected and closed without sending a byte.
  asio::ip::tcp::socket peer(io);
  acceptor.accept(peer);
  char byte;
  boost::system::error_code ec;
  // A zero-byte read ending in eof means the probe closed without sending anything.
  EXPECT_EQ(peer.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(SelfConnection, ASocketConnectedToItselfIsNoAnswerAnOrdinaryConnectionIs) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");

  // What the kernel does to a probe given its target port as its source:
  // the connection reaches itself.
  tcp::socket self(io);
  self.open(tcp::v4());
  self.bind({loopback, 0});
  boost::system::error_code ec;
  // Connecting a bound socket to its own endpoint makes TCP join it to itself, the same state a
  // probe reaches when its source port equals its target.
  self.connect(self.local_endpoint(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(tavro::is_self_connection(self));

  tcp::acceptor acceptor(io, {loopback, 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server_side(io);
  acceptor.accept(server_side);
  // Both ends of an ordinary connection must be reported as not self-connected.
  EXPECT_FALSE(tavro::is_self_connection(client));
  EXPECT_FALSE(tavro::is_self_connection(server_side));

  tcp::socket unconnected(io);
  unconnected.open(tcp::v4());
  // A socket that is open but has no peer must also be reported as not self-connected.
  EXPECT_FALSE(tavro::is_self_connection(unconnected));
}

}  // namespace
