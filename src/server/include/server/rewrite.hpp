#pragma once
// The rewriting of the sibling applications' start pages: two fixed texts
// inserted after fixed markers, without parsing the page.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro {

inline constexpr std::string_view HISTORY_RESET_SCRIPT =
    R"(<script>history.replaceState(null, "", "/");</script>)";

// The Back link leads to the main application on the port the server runs
// on; BACK_LINK is the link for the default port.
inline constexpr std::string_view BACK_LINK_BEFORE_PORT = R"(<a href="http://localhost:)";
inline constexpr std::string_view BACK_LINK_AFTER_PORT =
    R"(/#/kitSelection" onclick="window.location.href=this.href;window.location.reload();return false;" style="position:fixed;bottom:5%;left:2.5%;width:60px;height:60px;transform:translate(-2.5%,4%);z-index:2147483647;cursor:pointer;display:block;"><img src="/static/media/back@2x.1f99fb66.png" alt="Back" style="width:100%;height:100%;" /></a>)";
inline constexpr std::string_view BACK_LINK =
    R"(<a href="http://localhost:3123/#/kitSelection" onclick="window.location.href=this.href;window.location.reload();return false;" style="position:fixed;bottom:5%;left:2.5%;width:60px;height:60px;transform:translate(-2.5%,4%);z-index:2147483647;cursor:pointer;display:block;"><img src="/static/media/back@2x.1f99fb66.png" alt="Back" style="width:100%;height:100%;" /></a>)";

static_assert(HISTORY_RESET_SCRIPT.size() == 53);
static_assert(BACK_LINK.size() == 367);
static_assert(BACK_LINK.substr(0, BACK_LINK_BEFORE_PORT.size()) == BACK_LINK_BEFORE_PORT);
static_assert(BACK_LINK.substr(BACK_LINK_BEFORE_PORT.size() + 4) == BACK_LINK_AFTER_PORT);

// The Back link for `port`.
std::string back_link(std::uint16_t port);

// `text` with `snippet` right after the first occurrence of `marker`, or an
// unchanged copy. One allocation, sized to the result.
std::string insert_after(std::string_view text, std::string_view marker, std::string_view snippet);

// The page with HISTORY_RESET_SCRIPT after its first "<head>" and the Back
// link for `port` after the first "<body>" of that result.
std::string rewrite_page(std::string page, std::uint16_t port);

}  // namespace tavro
