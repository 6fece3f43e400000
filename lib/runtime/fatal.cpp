#include "runtime/fatal.hpp"
#include "support/io.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace runtime {
namespace {

thread_local std::string current_name;

void write_stderr(std::string_view text) noexcept { (void)support::write_all(STDERR_FILENO, text); }

std::string_view shown_name() noexcept {
  return current_name.empty() ? std::string_view("<unnamed>") : std::string_view(current_name);
}

// The low end of the calling thread's stack (stacks grow down), for telling
// an overflow from any other bad access.
thread_local char* stack_low = nullptr;

void segv_handler(int sig, siginfo_t* info, void*) {
  char* addr = static_cast<char*>(info->si_addr);
  const std::size_t guard = 64 * 1024;
  if (stack_low && addr < stack_low && addr + guard >= stack_low - guard) {
    char line[160];
    const int len = std::snprintf(line, sizeof line,
                                  "\nthread '%.64s' has overflowed its stack\nfatal error: stack overflow\n",
                                  current_name.empty() ? "<unnamed>" : current_name.c_str());
    if (len > 0) write_stderr(std::string_view(line, static_cast<std::size_t>(len)));
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  // Not an overflow: let the default action take the process down.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_handler_once() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = segv_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::sigaction(SIGBUS, &sa, nullptr);
    return true;
  }();
  (void)installed;
}

// The stack the overflow handler runs on (the thread's own is exhausted by
// then), given back when the thread ends: a pool that starts and ends
// threads would otherwise lose one per thread.
class AltStack {
 public:
  static constexpr std::size_t SIZE = 64 * 1024;

  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

  void install() noexcept {
    if (memory_) return;
    memory_ = static_cast<char*>(std::malloc(SIZE));
    if (!memory_) return;
    stack_t ss{};
    ss.ss_sp = memory_;
    ss.ss_size = SIZE;
    if (::sigaltstack(&ss, nullptr) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }

  ~AltStack() {
    if (!memory_) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return;
    if (current.ss_sp == memory_ && !(current.ss_flags & SS_DISABLE)) {
      // A thread that ends from inside a signal handler runs on it still:
      // it is lost rather than freed under the handler.
      if (current.ss_flags & SS_ONSTACK) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) != 0) return;
    }
    // When code of the thread's own has put its stack in place of ours,
    // the system no longer uses ours, and theirs is left alone.
    std::free(memory_);
  }

 private:
  char* memory_ = nullptr;
};

thread_local AltStack alt_stack;

}  // namespace

void set_thread_name(std::string_view name) {
  current_name.assign(name);
  char shown[16] = {};
  std::memcpy(shown, name.data(), std::min<std::size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), shown);
}

std::string_view thread_name() noexcept { return current_name; }

void report_failure(std::string_view message, std::source_location where) {
  write_stderr(fmt::format("thread '{}' failed at {}:{}:{}:\n{}\n", shown_name(), where.file_name(),
                           where.line(), where.column(), message));
}

void fatal(std::string message, std::source_location where) {
  report_failure(message, where);
  throw FatalError(std::move(message));
}

void report_escaped(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const FatalError&) {
    // Reported when it was raised.
  } catch (const std::bad_alloc&) {
    write_stderr("memory allocation failed\n");
    std::abort();
  } catch (const std::exception& e) {
    write_stderr(fmt::format("thread '{}' failed with an uncaught exception:\n{}\n", shown_name(),
                             e.what()));
  } catch (...) {
    write_stderr(fmt::format("thread '{}' failed with an unknown exception\n", shown_name()));
  }
}

void install_stack_overflow_report() {
  install_handler_once();
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* base = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &base, &size) == 0) {
      stack_low = static_cast<char*>(base);
    }
    ::pthread_attr_destroy(&attr);
  }
  alt_stack.install();
}

namespace {

struct ProcessEnd {
  std::mutex mutex;
  std::vector<void (*)()> work;
  bool registered = false;
  std::atomic<bool> ran{false};
};

ProcessEnd& process_end() {
  // Never destroyed: it is read during exit, after static destructors may
  // have run.
  static ProcessEnd& end = *new ProcessEnd;
  return end;
}

}  // namespace

void on_process_end(void (*fn)()) {
  ProcessEnd& end = process_end();
  std::lock_guard lock(end.mutex);
  end.work.push_back(fn);
  if (!end.registered) {
    end.registered = true;
    std::atexit([] { run_process_end(); });
  }
}

void run_process_end() noexcept {
  ProcessEnd& end = process_end();
  if (end.ran.exchange(true)) return;
  std::vector<void (*)()> work;
  {
    std::lock_guard lock(end.mutex);
    work = end.work;
  }
  for (auto it = work.rbegin(); it != work.rend(); ++it) (*it)();
}

void raise_descriptor_limit() noexcept {
  constexpr rlim_t CEILING = 65536;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? CEILING : std::min(limit.rlim_max, CEILING);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

namespace {

// See start() in the header. Run before every other initialiser of the
// process, the shared libraries' included, since any of them may open a
// descriptor and keep it: the executable's pre-initialisers run first, and
// this file is in every program whose entry is start().
void keep_standard_descriptors(int, char**, char**) noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Inherited by child processes as standard descriptors are, so not
    // close-on-exec. The lower ones are open, so this takes `fd` itself.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;  // no /dev/null: nothing better is at hand
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const keep_standard_descriptors_entry)(
    int, char**, char**) = keep_standard_descriptors;

}  // namespace

int start(void (*main_fn)()) {
  set_thread_name("main");
  install_stack_overflow_report();
  raise_descriptor_limit();
  try {
    main_fn();
    return 0;
  } catch (...) {
    report_escaped(std::current_exception());
    return EXIT_FATAL;
  }
}

}  // namespace runtime
