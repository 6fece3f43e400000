/*
 * Turns a relative path into a location under the executable's folder. clean_relative_path
 * rewrites the input one component at a time, resource_dir reads the executable's link, and
 * resolve joins the two; resolve_resource_path is resolve with the base fixed.
 */
#include "deskview/paths.hpp"

#include "runtime/fatal.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace deskview {

std::filesystem::path clean_relative_path(std::string_view relative) {
  std::filesystem::path out;
  // A leading slash adds "_root_" first, and the loop then drops the empty part before it, so "/a"
  // gives "_root_/a".
  if (relative.starts_with('/')) out /= "_root_";
  while (!relative.empty()) {
    const std::size_t cut = relative.find('/');
    const std::string_view part = relative.substr(0, cut);
    relative = cut == std::string_view::npos ? std::string_view{} : relative.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    // For example, "a/../b" gives "a/_up_/b": the ".." never cancels "a".
    out /= part == ".." ? std::string_view("_up_") : part;
  }
  return out;
}

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::current_exe(ec.message());
  // A root-only path is its own parent, so it counts as having none.
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    runtime::fatal("failed to get exe directory");
  }
  return exe.parent_path();
}

Result<std::filesystem::path> PathResolver::resolve(const std::filesystem::path& relative,
                                                    BaseDirectory base) const {
  switch (base) {
    case BaseDirectory::Resource:
      break;
  }
  auto dir = deskview::resource_dir();
  if (!dir) return dir.error();
  return std::move(dir).value() / clean_relative_path(relative.native());
}

Result<std::filesystem::path> resolve_resource_path(const PathResolver& resolver,
                                                    const std::filesystem::path& relative) {
  return resolver.resolve(relative, BaseDirectory::Resource);
}

}  // namespace deskview
