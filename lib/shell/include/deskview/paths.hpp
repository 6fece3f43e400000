#pragma once
// Paths relative to the application's resource directory: the folder that
// holds the executable, whatever the working directory.
//
// Resolving never touches the disk: it only joins a cleaned relative path to
// the directory. Cleaning keeps the result inside that directory: a ".."
// component becomes a folder "_up_" and a root becomes "_root_", so no input
// can climb out of it.

#include "deskview/error.hpp"

#include <filesystem>
#include <string_view>

namespace deskview {

enum class BaseDirectory {
  Resource,  // the folder that holds the executable
};

// Rebuilds `relative` from its "/"-separated components: normal components
// stay, ".." becomes "_up_", a leading root becomes "_root_", "." and empty
// components are dropped.
std::filesystem::path clean_relative_path(std::string_view relative);

// The resource directory: the parent of /proc/self/exe. An unreadable
// executable path is an Error (CurrentExe); one without a parent folder is
// the fatal error "failed to get exe directory".
Result<std::filesystem::path> resource_dir();

// The path resolver the shell registers as managed state before the start-up
// hook runs. Stateless: every call reads the executable's path afresh.
class PathResolver {
 public:
  Result<std::filesystem::path> resolve(const std::filesystem::path& relative,
                                        BaseDirectory base) const;
  Result<std::filesystem::path> resource_dir() const { return deskview::resource_dir(); }
};

// `relative` resolved against the resource directory.
Result<std::filesystem::path> resolve_resource_path(const PathResolver& resolver,
                                                    const std::filesystem::path& relative);

}  // namespace deskview
