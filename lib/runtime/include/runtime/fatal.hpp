#pragma once
// Fatal errors, thread names and process exit codes.
//
// A fatal error is reported exactly once, at the moment it is raised, on
// standard error: the thread's name, the source place and the message. It
// then unwinds as a FatalError. Whoever catches it (a detached task, the
// process entry) knows it has been reported and must not report it again.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace runtime {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the standard failure report for `message` raised at `where`, then
// throws FatalError.
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// The standard failure report alone, without unwinding.
void report_failure(std::string_view message, std::source_location where);

// Reports an exception that escaped a task or the main function, unless it
// is a FatalError (already reported when raised).
void report_escaped(std::exception_ptr error) noexcept;

// Names the calling thread: the name fatal-error reports carry and, cut to
// the system's 15 bytes, the name the system shows for the thread.
void set_thread_name(std::string_view name);
std::string_view thread_name() noexcept;

// Installs the report of a stack overflow on the calling thread (an
// alternate signal stack; the handler itself is process-wide).
void install_stack_overflow_report();

inline constexpr int EXIT_FATAL = 101;

// Work that must be done before the process ends on purpose, such as
// writing out queued output: run at `exit` and by `run_process_end`, which
// code that ends the process with `_exit` calls first. Each function runs
// once, the newest first.
void on_process_end(void (*fn)());
void run_process_end() noexcept;

// Raises the soft limit on open descriptors towards the hard limit (to
// 65,536 at most, so that child processes do not inherit a limit so high
// that their own start-up scans take long). Leaves the limit as it is when
// the system refuses; callers size what they keep open from the limit in
// force afterwards.
void raise_descriptor_limit() noexcept;

// The message of a fatal error for a result the program cannot go on
// without, followed by ": " and the error's diagnostic form.
inline constexpr std::string_view REQUIRED_RESULT_MESSAGE = "a required result is an error";

// The standard start-up: names the calling thread "main", installs the
// stack-overflow report and the allocation-failure report, raises the
// descriptor limit, runs `main_fn` and returns the process's exit code: 0
// when it returns, EXIT_FATAL when a failure unwinds out of it (reported
// once, never twice).
//
// Before it, when the program is loaded and before any initialiser runs,
// each standard descriptor (0, 1, 2) found closed is opened on /dev/null,
// as daemons do: a process started with one closed (`tavro >&-`) would
// otherwise give that number to the first descriptor it opens, an event
// descriptor or a client's socket, and write its log lines into it. Every
// program that links this file gets that.
int start(void (*main_fn)());

}  // namespace runtime
