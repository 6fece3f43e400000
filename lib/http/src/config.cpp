/*
 * Builds the server's configuration from layered sources and then checks it. A ConfigSource starts
 * from built-in defaults; standard() lays over them the config file's tables (default, the
 * selected profile, then global) and then the prefixed environment variables, and merge() adds
 * values from the program. Each layer goes through set(), whose insert_or_assign lets a later
 * source replace an earlier value while keeping that source's origin text. extract() turns known
 * keys into a Config, stopping at the first invalid one with an error that names the key, the
 * expected form, the found value and its origin. A file parse error is stored by standard() and
 * reported only by extract().
 */
#include "http/config.hpp"

#include "support/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <limits>
#include <thread>

// The process environment, walked by standard() to find every prefixed variable.
extern char** environ;

namespace http {
namespace {

// The file's bytes, read through a descriptor that a program started
// meanwhile by another thread (the web engine's helpers) does not inherit;
// nothing when it cannot be read, and the parser's own reading reports why.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The null entry stands for the selected profile, resolved in standard(); tables later in this
// list override earlier ones.
const char* const PROFILE_TABLES[] = {"default", nullptr /* selected */, "global"};

// Only scalar TOML types become usable values; tables, arrays and date-times become unsupported
// values whose text feeds the error message.
Value from_node(const toml::node& node) {
  if (auto v = node.as_integer()) return Value(v->get());
  if (auto v = node.as_floating_point()) return Value(v->get());
  if (auto v = node.as_boolean()) return Value(v->get());
  if (auto v = node.as_string()) return Value(v->get());
  switch (node.type()) {
    case toml::node_type::table: return Value::unsupported("a table");
    case toml::node_type::array: return Value::unsupported("an array");
    default: return Value::unsupported("a date or time");
  }
}

// An environment value reads as a TOML value where it is one (42, true,
// "quoted"), and as plain text otherwise (127.0.0.1, debug).
Value from_env_text(std::string_view text) {
  try {
    toml::table parsed = toml::parse(fmt::format("v = {}", text));
    if (parsed.size() == 1) {
      if (const toml::node* node = parsed.get("v")) return from_node(*node);
    }
  } catch (const toml::parse_error&) {
  }
  return Value(std::string(text));
}

std::string default_profile() {
  // An empty variable counts as unset; the name is lowercased, so "Debug" selects the "debug"
  // table.
  if (const char* p = std::getenv(PROFILE_ENV); p && *p) return support::ascii_lowercase(p);
  return TAVRO_HTTP_DEFAULT_PROFILE;
}

class Checker {
 public:
  Checker(std::string_view key, const Value& value, std::string_view origin)
      : key_(key), value_(value), origin_(origin) {}

  // For example: invalid value for `port`: expected an integer from 0 to 65535, found "x" (from
  // environment variable ...).
  Error fail(std::string_view expected) const {
    return Error(Error::Kind::config,
                 fmt::format("invalid value for `{}`: expected {}, found {} (from {})", key_,
                             expected, value_.describe(), origin_));
  }

  // Each accessor is null when the value holds another alternative, so a float or bool fails both
  // integer and text checks.
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_.data()); }
  const std::string* text() const { return std::get_if<std::string>(&value_.data()); }

 private:
  std::string_view key_;
  const Value& value_;
  std::string_view origin_;
};

}  // namespace

Value Value::unsupported(std::string type_name) {
  Value v;
  // The empty string only fills the variant; describe() and extract() go by unsupported_ first.
  v.data_ = std::string();
  v.unsupported_ = std::move(type_name);
  return v;
}

std::string Value::describe() const {
  if (!unsupported_.empty()) return unsupported_;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return fmt::format("\"{}\"", v);
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      data_);
}

ConfigSource::ConfigSource() : profile_(TAVRO_HTTP_DEFAULT_PROFILE) {
  const Config d;
  // hardware_concurrency() may return 0, in which case the default is one worker.
  const unsigned cores = std::thread::hardware_concurrency();
  const std::string origin = "built-in default";
  set("address", d.address, origin);
  set("port", d.port, origin);
  set("workers", static_cast<std::int64_t>(cores ? cores : 1), origin);
  set("keep_alive", static_cast<std::int64_t>(d.keep_alive.count()), origin);
  set("log_level", std::string(log::level_name(d.log_level)), origin);
  set("header_limit", d.header_limit, origin);
  set("server_name", d.server_name, origin);
}

void ConfigSource::set(std::string key, Value value, std::string origin) {
  entries_.insert_or_assign(std::move(key), Entry{std::move(value), std::move(origin)});
}

ConfigSource ConfigSource::standard() {
  ConfigSource source;
  source.profile_ = default_profile();

  const char* named = std::getenv(CONFIG_FILE_ENV);
  // A config-file variable with an empty value is ignored, like an unset one.
  const std::filesystem::path file = (named && *named) ? named : CONFIG_FILE;
  std::error_code ec;
  // A missing file is not an error; the error_code overload keeps exists() from throwing.
  if (std::filesystem::exists(file, ec)) {
    try {
      // If the descriptor read fails, parse_file() reads the file again so that its parse_error
      // explains why.
      const std::optional<std::string> text = read_whole_file(file);
      const toml::table doc =
          text ? toml::parse(*text, file.string()) : toml::parse_file(file.string());
      for (const char* table_name : PROFILE_TABLES) {
        const std::string name = table_name ? table_name : source.profile_;
        const toml::table* table = doc[name].as_table();
        if (!table) continue;
        for (const auto& [key, node] : *table) {
          source.set(std::string(key.str()), from_node(node),
                     fmt::format("{} [{}]", file.string(), name));
        }
      }
    } catch (const toml::parse_error& e) {
      source.source_error_ =
          fmt::format("could not parse {}: {} (line {}, column {})", file.string(),
                      e.description(), e.source().begin.line, e.source().begin.column);
    }
  }

  const std::string_view prefix = ENV_PREFIX;
  for (char** env = environ; env && *env; ++env) {
    const std::string_view entry = *env;
    // The prefix is matched case-sensitively. The rest of the name, up to '=', is lowercased to
    // form the key.
    if (entry.substr(0, prefix.size()) != prefix) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = support::ascii_lowercase(entry.substr(prefix.size(), eq - prefix.size()));
    // These names never become settings, and a variable that is only the prefix is skipped.
    if (key == "config" || key == "profile" || key.empty()) continue;
    source.set(key, from_env_text(entry.substr(eq + 1)),
               fmt::format("environment variable {}", entry.substr(0, eq)));
  }
  return source;
}

// The lvalue overload copies and then delegates, leaving the original unchanged.
ConfigSource ConfigSource::merge(std::string key, Value value) const& {
  ConfigSource copy(*this);
  return std::move(copy).merge(std::move(key), std::move(value));
}

ConfigSource ConfigSource::merge(std::string key, Value value) && {
  set(std::move(key), std::move(value), "a value set by the program");
  return std::move(*this);
}

Result<Config> ConfigSource::extract() const {
  if (source_error_) return Error(Error::Kind::config, *source_error_);
  Config config;
  config.profile = profile_;
  for (const auto& [key, entry] : entries_) {
    const Checker check(key, entry.value, entry.origin);
    // An unsupported value yields neither pointer, so any key's check fails and reports its type.
    const std::int64_t* n = entry.value.unsupported_type().empty() ? check.integer() : nullptr;
    const std::string* s = entry.value.unsupported_type().empty() ? check.text() : nullptr;
    if (key == "address") {
      boost::system::error_code ec;
      if (!s) return check.fail("an IP address");
      (void)boost::asio::ip::make_address(*s, ec);
      if (ec) return check.fail("an IP address");
      config.address = *s;
    } else if (key == "port") {
      if (!n || *n < 0 || *n > 65535) return check.fail("an integer from 0 to 65535");
      config.port = static_cast<std::uint16_t>(*n);
    } else if (key == "workers") {
      if (!n || *n < 1 || *n > 65535) return check.fail("an integer from 1 to 65535");
      config.workers = static_cast<std::size_t>(*n);
    } else if (key == "keep_alive") {
      // Zero is allowed; the connection code then closes after each response.
      if (!n || *n < 0 || *n > 86400) return check.fail("a number of seconds from 0 to 86400");
      config.keep_alive = std::chrono::seconds(*n);
    } else if (key == "log_level") {
      const auto level = s ? log::parse_level(*s) : std::nullopt;
      if (!level) return check.fail("one of \"off\", \"critical\", \"normal\", \"debug\"");
      config.log_level = *level;
    } else if (key == "header_limit") {
      if (!n || *n < 256 || *n > std::numeric_limits<std::uint32_t>::max())
        return check.fail("a number of bytes from 256 to 4294967295");
      config.header_limit = static_cast<std::uint32_t>(*n);
    } else if (key == "server_name") {
      // The name goes into a header verbatim: only visible ASCII and blanks.
      bool ok = s != nullptr;
      // When s is null the loop runs over an empty string and ok stays false.
      for (char c : s ? *s : std::string()) ok = ok && c >= 0x20 && c < 0x7f;
      if (!ok) return check.fail("text of printable ASCII characters");
      config.server_name = *s;
    }
    // Other keys belong to no setting of ours and are left alone.
  }
  return config;
}

}  // namespace http
