#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

namespace {

void main_fn() {
  runtime::Runtime rt;
  (void)rt;
}

}  // namespace

int main() { return runtime::start(main_fn); }
