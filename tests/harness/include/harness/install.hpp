#pragma once
// A throw-away install of the launcher: a temporary folder holding a copy
// of the built executable (a copy, because the executable finds its assets
// through its own resolved path, which a symlink would lead back to the
// build folder) and an assets/ tree that each test fills as it needs.

#include "harness/process.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace harness {

inline constexpr std::array<std::string_view, 5> ASSET_FOLDERS = {
    "tavro_build", "micropython_build", "scratch_build", "cobaltrine_build", "vexarunes_build"};

// The executable under test: $TAVRO_EXE when set, else the one this test
// binary was built against.
std::filesystem::path executable_under_test();

// A fresh, empty folder below the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file at `relative` (parents created), replacing
  // it; returns the absolute path.
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const;
  std::filesystem::path make_dir(std::string_view relative) const;
  void remove(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

class TempInstall : public TempDir {
 public:
  // With `folders`, the five asset folders exist (empty).
  explicit TempInstall(bool folders = true);
  std::filesystem::path exe() const { return path() / "tavro"; }
  std::filesystem::path folder(std::string_view name) const { return path() / "assets" / name; }
};

// "Server started at port {}".
std::string start_line(std::uint16_t port);
bool is_start_line(std::string_view line);

// Starts the install's executable (with a private display) without waiting
// for anything. An empty `options.exe` becomes the install's executable, an
// empty cwd the install's folder.
std::unique_ptr<Process> start(const TempInstall& install, ProcessOptions options = {});

struct Server {
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;
};

// Starts the executable with PORT set to a free port (written by
// `port_text`, plain decimal by default) and waits for its start line. When
// another process took the port in between (the bind fails), starts again
// on another one. Throws std::runtime_error, with the child's output, when
// the server does not come up.
Server start_server(const TempInstall& install, ProcessOptions options = {},
                    const std::function<std::string(std::uint16_t)>& port_text = {});

}  // namespace harness
