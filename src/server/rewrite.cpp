/*
 * Builds the Back link for a port and splices it, together with the history reset script, into a
 * start page by plain text search.
 */
#include "server/rewrite.hpp"

#include "server/server.hpp"

#include <fmt/format.h>

#include <array>

namespace tavro {
namespace {

// The Back link for `port` without a heap allocation.
class BackLinkText {
 public:
  explicit BackLinkText(std::uint16_t port) {
    // The default port reuses the precomputed BACK_LINK, so nothing is formatted.
    if (port == DEFAULT_PORT) {
      view_ = BACK_LINK;
      return;
    }
    const auto end = fmt::format_to_n(buffer_.data(), buffer_.size(), "{}{}{}",
                                      BACK_LINK_BEFORE_PORT, port, BACK_LINK_AFTER_PORT);
    view_ = std::string_view(buffer_.data(), end.size);
  }
  std::string_view view() const noexcept { return view_; }

 private:
  // BACK_LINK holds a four-digit port, and a port has at most five digits, so the eight spare
  // bytes leave room for any port.
  std::array<char, BACK_LINK.size() + 8> buffer_;
  std::string_view view_;
};

}  // namespace

std::string back_link(std::uint16_t port) { return std::string(BackLinkText(port).view()); }

std::string insert_after(std::string_view text, std::string_view marker, std::string_view snippet) {
  const std::size_t p = text.find(marker);
  if (p == std::string_view::npos) return std::string(text);
  // q is the index just past the marker: for text "<head>x", p is 0 and q is 6, so the result is
  // "<head>" + snippet + "x".
  const std::size_t q = p + marker.size();
  std::string out;
  out.reserve(text.size() + snippet.size());
  out.append(text.substr(0, q));
  out.append(snippet);
  out.append(text.substr(q));
  return out;
}

std::string rewrite_page(std::string page, std::uint16_t port) {
  std::string with_script = insert_after(page, "<head>", HISTORY_RESET_SCRIPT);
  // Frees the original before the second copy is built, so at most two page-sized strings are
  // alive at once.
  std::string().swap(page);
  return insert_after(with_script, "<body>", BackLinkText(port).view());
}

}  // namespace tavro
