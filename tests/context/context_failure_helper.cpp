// Builds the application context on its thread with a body named on the
// command line, so that a test can watch the process end:
//   ok         the real body; prints the identifier and exits 0
//   fatal      holds two values, then raises a fatal error
//   exception  throws an ordinary exception

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "runtime/fatal.hpp"

namespace {

std::string_view mode;

struct Held {
  const char* name;
  ~Held() { std::fprintf(stderr, "released %s\n", name); }
};

deskview::AppContext failing_body(context::AssetTable) {
  Held first{"first"};
  Held second{"second"};
  if (mode == "fatal") runtime::fatal("the constant input did not parse");
  throw std::runtime_error("an ordinary exception");
}

void helper_main() {
  if (mode == "ok") {
    deskview::AppContext context = context::build_app_context({});
    std::printf("built %s\n", context.settings.identifier.c_str());
    return;
  }
  // Neither may show: the process ends without unwinding or exit handlers.
  Held on_main{"main"};
  std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
  context::build_app_context_with({}, &failing_body);
  std::fputs("build_app_context_with returned\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "";
  return runtime::start(helper_main);
}
