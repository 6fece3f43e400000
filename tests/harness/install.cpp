/*
 * Sets up and starts the launcher under test: finds its executable, makes throwaway directories
 * and installs, and runs it either as a plain process or as a server on a free port. TempDir owns
 * a fresh directory under the system temp path and removes it when destroyed; TempInstall copies
 * the executable into one and creates its asset folders. start fills in the install's executable,
 * working directory, display and private XDG folders before building a Process. start_server
 * builds on start: it picks a port, passes it through PORT and waits for the start line on stdout,
 * retrying when the port was taken in the meantime.
 */
#include "harness/install.hpp"
#include "harness/page.hpp"

#include "harness/net.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef TAVRO_TEST_EXE
#define TAVRO_TEST_EXE ""
#endif

namespace fs = std::filesystem;

namespace harness {

fs::path executable_under_test() {
  // TAVRO_EXE wins when it is set and non-empty; otherwise the path fixed at build time is used,
  // and an empty one of those is an error rather than a silent empty path.
  if (const char* e = std::getenv("TAVRO_EXE"); e != nullptr && *e != '\0') return e;
  if (std::string_view(TAVRO_TEST_EXE).empty()) {
    throw std::runtime_error("no executable under test: set TAVRO_EXE");
  }
  return TAVRO_TEST_EXE;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tavro-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the template is a mutable string whose
  // buffer then holds the created path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Both calls use the error_code overloads, so cleanup failures are swallowed instead of throwing
  // from a destructor.
  std::error_code ec;
  // Tests may leave folders without permissions behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view relative, std::string_view bytes) const {
  const fs::path p = path_ / relative;
  // Parents are created first so nested paths such as "a/b/c.txt" work; trunc overwrites a file
  // that is already there.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

fs::path TempDir::make_dir(std::string_view relative) const {
  const fs::path p = path_ / relative;
  fs::create_directories(p);
  return p;
}

void TempDir::remove(std::string_view relative) const { fs::remove_all(path_ / relative); }

TempInstall::TempInstall(bool folders) {
  fs::copy_file(executable_under_test(), exe());
  if (folders) {
    // With folders, each of ASSET_FOLDERS is created; without, only an empty "assets" directory.
    for (auto f : ASSET_FOLDERS) fs::create_directories(folder(f));
  } else {
    fs::create_directories(path() / "assets");
  }
}

std::string start_line(std::uint16_t port) { return fmt::format("Server started at port {}", port); }

bool is_start_line(std::string_view line) { return line.starts_with("Server started at port"); }

std::unique_ptr<Process> start(const TempInstall& install, ProcessOptions options) {
  // Only empty fields are filled in, so a test can point at another executable or working
  // directory.
  if (options.exe.empty()) options.exe = install.exe();
  if (options.cwd.empty()) options.cwd = install.path();
  options.display = true;
  // The web view keeps data and a cache; give each launcher its own, in its
  // install, unless the test chose folders itself.
  const auto chosen = [&](std::string_view name) {
    for (const auto& [key, value] : options.env) {
      if (key == name) return true;
    }
    return false;
  };
  for (auto& [key, value] : private_web_data(install.path() / "home")) {
    // Names already in options.env are left alone, so a test's own entry, even one with no value,
    // wins.
    if (!chosen(key)) options.env.emplace_back(std::move(key), std::move(value));
  }
  return std::make_unique<Process>(std::move(options));
}

Server start_server(const TempInstall& install, ProcessOptions options,
                    const std::function<std::string(std::uint16_t)>& port_text) {
  std::string last;
  // Up to five attempts, retried only on a bind error: free_port releases its port before the
  // server binds, so another process can take it in between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    ProcessOptions o = options;
    // port_text lets a test pass another spelling of the port; by default 41234 becomes "41234".
    o.env.emplace_back("PORT", port_text ? port_text(port) : std::to_string(port));
    auto p = start(install, std::move(o));
    const std::string want = start_line(port);
    const auto deadline = Clock::now() + DEFAULT_TIMEOUT;
    bool bind_clash = false;
    while (Clock::now() < deadline) {
      // Short 50 ms waits let stderr and liveness be checked between polls.
      if (p->wait_for_line(Stream::out, [&](std::string_view l) { return l == want; },
                           std::chrono::milliseconds(50))) {
        return Server{std::move(p), port};
      }
      if (p->text(Stream::err).find("aborting due to socket bind error") != std::string::npos) {
        bind_clash = true;
        break;
      }
      if (!p->running()) break;
    }
    // On a timeout or an early exit the loop stops, and the last attempt's transcript goes into
    // the exception.
    last = p->transcript();
    if (!bind_clash) break;
  }
  throw std::runtime_error("the server did not start:\n" + last);
}

}  // namespace harness
