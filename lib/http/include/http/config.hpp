#pragma once
// Server configuration from layered sources, later ones winning:
//   built-in defaults
//   < the configuration file ("tavro-http.toml" in the working directory, or
//     the path in TAVRO_HTTP_CONFIG): within it the table [default], then the
//     selected profile's table, then [global]
//   < environment variables TAVRO_HTTP_<KEY>
//   < values the program merges in.
// The profile is TAVRO_HTTP_PROFILE, else the build type (debug/release).
// Problems with the sources are kept and reported by extract(), so that a
// bad setting is found when the server is prepared.

#include "http/error.hpp"
#include "http/log.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace http {

inline constexpr const char* CONFIG_FILE = "tavro-http.toml";
inline constexpr const char* CONFIG_FILE_ENV = "TAVRO_HTTP_CONFIG";
inline constexpr const char* PROFILE_ENV = "TAVRO_HTTP_PROFILE";
inline constexpr const char* ENV_PREFIX = "TAVRO_HTTP_";

struct Config {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8000;
  // Worker threads that serve connections: at most the runtime's worker
  // count; by default one per processor.
  std::size_t workers = 1;
  std::chrono::seconds keep_alive{5};  // 0 closes every connection after one response
  log::Level log_level = log::Level::normal;
  std::uint32_t header_limit = 32 * 1024;  // bytes of request line and headers
  std::string server_name = "tavro-http";  // "Server" header; empty sends none
  std::string profile;
};

// One setting's value as a source gives it.
class Value {
 public:
  using Data = std::variant<std::int64_t, double, bool, std::string>;

  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I v) : data_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  // A value of a type no setting takes (a table, an array, a date).
  static Value unsupported(std::string type_name);

  const Data& data() const noexcept { return data_; }
  const std::string& unsupported_type() const noexcept { return unsupported_; }
  std::string describe() const;  // for diagnostics: `"abc"`, `42`, `a table`

 private:
  Value() = default;
  Data data_;
  std::string unsupported_;
};

class ConfigSource {
 public:
  // Defaults only, no file or environment.
  ConfigSource();
  // Defaults, the configuration file and the environment.
  static ConfigSource standard();

  // Adds an overriding value that wins over every earlier source.
  ConfigSource merge(std::string key, Value value) const&;
  ConfigSource merge(std::string key, Value value) &&;

  const std::string& profile() const noexcept { return profile_; }

  // The checked configuration, or a configuration error naming the key, the
  // value, what was expected and where the value came from.
  Result<Config> extract() const;

 private:
  struct Entry {
    Value value;
    std::string origin;
  };
  void set(std::string key, Value value, std::string origin);

  std::map<std::string, Entry, std::less<>> entries_;
  std::string profile_;
  std::optional<std::string> source_error_;  // an unreadable file, a bad variable
};

}  // namespace http
