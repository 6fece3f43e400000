/*
 * Checks how http::ConfigSource::standard() builds an http::Config. It starts from built-in
 * defaults and then applies the TOML file named by TAVRO_HTTP_CONFIG, table by table: [default],
 * then the selected profile, then [global]. TAVRO_HTTP_* environment variables come next, and
 * values the program merges in win over everything. Each test starts from the cleared environment
 * of CleanHttpEnv and writes its file into a TempDir. A bad value shows up as an http::Error of
 * kind config when extract() or a server's prepare() runs, never at create().
 */
#include "http/config.hpp"
#include "http/server.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

using testing_support::CleanHttpEnv;
using testing_support::LogCapture;
using testing_support::TempDir;

// Each key lives in different tables so a case can tell which ones were applied: port is in every
// table, workers only in [default], keep_alive only in [release] and server_name only in [global].
constexpr const char* PROFILED_FILE = R"(
[default]
port = 1000
workers = 3
[debug]
port = 3000
[release]
port = 2000
keep_alive = 9
[global]
server_name = "from-global"
)";

class ConfigSources : public testing::Test {
 protected:
  CleanHttpEnv env;
  TempDir dir;

  // The final 1 lets setenv overwrite, so a test can point TAVRO_HTTP_CONFIG at a new file on each
  // loop pass.
  void use_file(std::string_view content) {
    ::setenv("TAVRO_HTTP_CONFIG", dir.write("tavro-http.toml", content).c_str(), 1);
  }
  // On failure this records a non-fatal failure with the diagnostic and returns a default Config,
  // so the test keeps going and its field checks then run against defaults.
  static http::Config extract(const http::ConfigSource& source) {
    http::Result<http::Config> config = source.extract();
    if (!config) ADD_FAILURE() << config.error().diagnostic();
    return config ? *config : http::Config{};
  }
};

TEST_F(ConfigSources, DefaultsWithoutFileOrEnvironment) {
  const http::Config c = extract(http::ConfigSource::standard());
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.port, 8000);
  EXPECT_EQ(c.log_level, http::log::Level::normal);
  EXPECT_EQ(c.keep_alive.count(), 5);
  EXPECT_EQ(c.server_name, "tavro-http");
  // workers is only checked to be at least one.
  EXPECT_GE(c.workers, 1u);
}

TEST_F(ConfigSources, ProfileTablesLayerDefaultThenProfileThenGlobal) {
  use_file(PROFILED_FILE);
  struct Case {
    const char* profile;  // nullptr: the build type's profile
    int port;
    int keep_alive;
  };
  // Take "staging" as an example: it has no table, so port 1000 and workers 3 come from [default],
  // keep_alive stays at its default of 5, and server_name still comes from [global].
  const Case cases[] = {
      {"debug", 3000, 5},
      {"release", 2000, 9},
      {"staging", 1000, 5},  // a profile without a table: [default] alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    ::setenv("TAVRO_HTTP_PROFILE", c.profile, 1);
    // Reading again on each pass picks up the TAVRO_HTTP_PROFILE just set.
    const http::Config config = extract(http::ConfigSource::standard());
    EXPECT_EQ(config.profile, c.profile);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.keep_alive.count(), c.keep_alive);
    EXPECT_EQ(config.workers, 3u);
    EXPECT_EQ(config.server_name, "from-global");
  }
}

TEST_F(ConfigSources, GlobalTableWinsOverTheSelectedProfile) {
  // Both profile tables set 2000, so whichever profile is selected, 4000 can only come from
  // [global].
  use_file("[release]\nport = 2000\n[debug]\nport = 2000\n[global]\nport = 4000\n");
  EXPECT_EQ(extract(http::ConfigSource::standard()).port, 4000);
}

TEST_F(ConfigSources, EnvironmentBeatsFileAndProgramValuesBeatBoth) {
  use_file("[global]\nport = 4000\nlog_level = \"debug\"\naddress = \"0.0.0.0\"\n");
  ::setenv("TAVRO_HTTP_PORT", "5000", 1);
  ::setenv("TAVRO_HTTP_ADDRESS", "::1", 1);
  const http::ConfigSource standard = http::ConfigSource::standard();
  const http::Config from_env = extract(standard);
  EXPECT_EQ(from_env.port, 5000);
  EXPECT_EQ(from_env.address, "::1");
  // No variable sets log_level, so the file's value still comes through.
  EXPECT_EQ(from_env.log_level, http::log::Level::debug);  // the file still counts

  // merge is called on a const source and chained, so each call yields a new source and leaves
  // standard as it was.
  const http::Config merged =
      extract(standard.merge("port", std::uint16_t{6000}).merge("address", "127.0.0.1"));
  EXPECT_EQ(merged.port, 6000);
  EXPECT_EQ(merged.address, "127.0.0.1");
}

// A quoted value is read as a TOML string, and the quotes are dropped. "off" is not a valid TOML
// value, so it is taken as plain text. "0" is read as an integer.
TEST_F(ConfigSources, EnvironmentValuesReadAsTomlValuesOrPlainText) {
  ::setenv("TAVRO_HTTP_SERVER_NAME", "\"quoted name\"", 1);
  ::setenv("TAVRO_HTTP_LOG_LEVEL", "off", 1);
  ::setenv("TAVRO_HTTP_KEEP_ALIVE", "0", 1);
  const http::Config c = extract(http::ConfigSource::standard());
  EXPECT_EQ(c.server_name, "quoted name");
  EXPECT_EQ(c.log_level, http::log::Level::off);
  EXPECT_EQ(c.keep_alive.count(), 0);
}

// Every bad value is found at extraction, with its kind, key and origin.
TEST_F(ConfigSources, InvalidValuesAreConfigurationErrorsNamingKeyAndOrigin) {
  struct Case {
    const char* env_key;
    const char* value;
    const char* key;
  };
  const Case cases[] = {
      {"TAVRO_HTTP_PORT", "abc", "port"},
      {"TAVRO_HTTP_PORT", "70000", "port"},
      {"TAVRO_HTTP_PORT", "-1", "port"},
      {"TAVRO_HTTP_WORKERS", "0", "workers"},
      {"TAVRO_HTTP_KEEP_ALIVE", "-5", "keep_alive"},
      {"TAVRO_HTTP_LOG_LEVEL", "loud", "log_level"},
      {"TAVRO_HTTP_LOG_LEVEL", "3", "log_level"},
      {"TAVRO_HTTP_HEADER_LIMIT", "10", "header_limit"},
      {"TAVRO_HTTP_ADDRESS", "not-an-address", "address"},
      {"TAVRO_HTTP_SERVER_NAME", "\"two\\nlines\"", "server_name"},
  };
  // Only one variable is set on each pass; the unsetenv at the end of the loop keeps the cases
  // apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env_key) + "=" + c.value);
    ::setenv(c.env_key, c.value, 1);
    http::Result<http::Config> config = http::ConfigSource::standard().extract();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), http::Error::Kind::config);
    const std::string diagnostic = config.error().diagnostic();
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(diagnostic.rfind("configuration error: ", 0), 0u) << diagnostic;
    EXPECT_NE(diagnostic.find("`" + std::string(c.key) + "`"), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find(c.env_key), std::string::npos) << diagnostic;
    ::unsetenv(c.env_key);
  }
}

TEST_F(ConfigSources, FileProblemsAreConfigurationErrors) {
  // Each pair holds file content and a part of the diagnostic: a missing value fails parsing, a
  // string names the key, and an array names its type.
  const std::pair<const char*, const char*> cases[] = {
      {"[global]\nport = \n", "could not parse"},
      {"[global]\nport = \"eighty\"\n", "`port`"},
      {"[global]\nport = [80]\n", "an array"},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    use_file(content);
    http::Result<http::Config> config = http::ConfigSource::standard().extract();
    ASSERT_FALSE(config);
    const std::string diagnostic = config.error().diagnostic();
    EXPECT_EQ(diagnostic.rfind("configuration error: ", 0), 0u) << diagnostic;
    EXPECT_NE(diagnostic.find(expected), std::string::npos) << diagnostic;
  }
}

// create() accepts the bad environment value; only prepare(), driven to completion by run_task,
// reports it.
TEST_F(ConfigSources, AnInvalidValueFailsPrepareNotCreate) {
  ::setenv("TAVRO_HTTP_WORKERS", "many", 1);
  LogCapture log;
  http::Server server = http::Server::create(http::ConfigSource::standard());
  http::Result<http::PreparedServer> prepared =
      testing_support::run_task(std::move(server).prepare());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), http::Error::Kind::config);
  EXPECT_NE(prepared.error().diagnostic().find("`workers`"), std::string::npos);
}

// Errors are plain values: copies say the same, and the caller that gives
// up uses the abort message, the kind's own unless one is given.
TEST(Errors, AnErrorIsAValueWithItsDiagnosticAndAbortMessage) {
  struct Case {
    http::Error error;
    std::string diagnostic;
    std::string abort_message;
  };
  // A third constructor argument replaces the kind's abort message. With an empty detail the
  // diagnostic is just the kind's name, with no colon.
  const Case cases[] = {
      {{http::Error::Kind::bind, "127.0.0.1:1: denied", "aborting due to socket bind error"},
       "socket bind error: 127.0.0.1:1: denied", "aborting due to socket bind error"},
      {{http::Error::Kind::io, "x"}, "I/O error: x", "aborting due to I/O error"},
      {{http::Error::Kind::collision, ""}, "route collision", "aborting due to route collision"},
      {{http::Error::Kind::config, "bad", "stop"}, "configuration error: bad", "stop"},
  };
  for (const Case& c : cases) {
    const http::Error copy = c.error;
    EXPECT_EQ(copy.diagnostic(), c.diagnostic);
    EXPECT_EQ(copy.abort_message(), c.abort_message);
    EXPECT_EQ(copy.kind(), c.error.kind());
  }
  LogCapture log;
  // This error is destroyed without report(), and the log check below shows that destroying it
  // logs nothing.
  EXPECT_NO_THROW({ http::Error(http::Error::Kind::io, "dropped unread"); });
  http::Error(http::Error::Kind::io, "x").report();
  EXPECT_TRUE(log.contains("error: I/O error: x"));
  EXPECT_FALSE(log.contains("dropped unread")) << "an error is reported only when asked";
}

}  // namespace
