#include "context/app_context.hpp"

namespace context {

// Drawn by scripts/make-icons, which writes icons/32x32.png from the same
// pixels.
const std::array<std::uint8_t, 32 * 32 * 4> DEFAULT_WINDOW_ICON_RGBA = {
#include "default_window_icon.inc"
};

const deskview::Icon DEFAULT_WINDOW_ICON{DEFAULT_WINDOW_ICON_RGBA, DEFAULT_WINDOW_ICON_SIZE,
                                         DEFAULT_WINDOW_ICON_SIZE};

}  // namespace context
