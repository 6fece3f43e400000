/*
 * Checks how the context is built on its own thread, in two ways. In-process, a body function
 * passed to build_app_context_with records its thread, the thread's name and its stack size in
 * globals, then forwards to the real thread main. Out of process, the failure helper is spawned
 * with each mode, its stdout, stderr and exit status are captured through pipes, and the test
 * checks that a failed build reports once, releases its values newest first, ends stderr with the
 * fixed line and exits with the fatal code.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "runtime/fatal.hpp"

extern char** environ;

namespace {

// Kept in globals because the body is passed as a plain function pointer and cannot capture.
struct Seen {
  std::string thread_name;
  std::size_t stack_size = 0;
  // Starts true, so a body that never ran fails the check below.
  bool on_calling_thread = true;
};
Seen seen;
// Set by the test before the build so the body can compare thread identities.
pthread_t caller;

deskview::AppContext observing_body(context::AssetTable assets) {
  seen.thread_name = std::string(runtime::thread_name());
  seen.on_calling_thread = pthread_equal(pthread_self(), caller);
  pthread_attr_t attr;
  // Reads the running thread's attributes; if the call fails, stack_size stays 0 and the size
  // check fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack_size);
    pthread_attr_destroy(&attr);
  }
  // Forwards to the real thread main, so the returned context is the generated one.
  return context::context_thread_main(std::move(assets));
}

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  caller = pthread_self();
  testing::internal::CaptureStderr();
  const deskview::AppContext context = context::build_app_context_with({}, &observing_body);
  // A successful build must write nothing to standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(context.settings.identifier, "com.tavro.app");
  EXPECT_FALSE(seen.on_calling_thread);
  EXPECT_EQ(seen.thread_name, "deskview-generated-context-maker");
  // 8 × 1024 × 1024 = 8388608 bytes.
  EXPECT_EQ(seen.stack_size, 8u * 1024 * 1024);
}

struct Outcome {
  // Stays -1 when the child did not exit normally, for example when a signal ended it.
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  // Reads until end of file (0) or an error (negative), then closes the descriptor.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  close(fd);
  return text;
}

Outcome run_helper(const char* mode) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr become the pipes' write ends; the read ends are closed in the
  // child so only the parent holds them.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::string path = CONTEXT_FAILURE_HELPER;
  // argv[0] is the helper's path and argv[1] the mode; the vector ends with a null pointer, as
  // posix_spawn needs.
  std::vector<char*> argv = {path.data(), const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write ends, or the pipes never reach end of file and read_all
  // blocks after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome outcome;
  // Small outputs: stdout first cannot block the child on a full stderr.
  outcome.out = read_all(out_pipe[0]);
  outcome.err = read_all(err_pipe[0]);
  int status = 0;
  // Reaped only after both pipes are drained, so the child can finish writing.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search restarts one character past each hit, so overlapping matches count too.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ContextThread, SuccessWritesNothingToStandardError) {
  const Outcome outcome = run_helper("ok");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "built com.tavro.app\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(ContextThread, AFailedBuildEndsTheProcessAfterOneReportAndTheFixedLine) {
  struct Case {
    const char* mode;
    const char* report;  // a part of the failure report
    // A fatal error is reported where it is raised; another exception
    // where the thread catches it, once its values are released.
    bool reported_before_release;
  };
  const Case cases[] = {
      {"fatal", "the constant input did not parse", true},
      {"exception", "an ordinary exception", false},
  };
  // The fixed line is expected with its newline, as the last bytes of stderr.
  const std::string fixed = std::string(context::CONTEXT_FAILED_LINE) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Outcome outcome = run_helper(c.mode);
    // Both kinds of failure end the process with the same fatal exit code.
    EXPECT_EQ(outcome.exit_code, runtime::EXIT_FATAL);
    EXPECT_EQ(outcome.out, "");
    const std::string& err = outcome.err;
    EXPECT_EQ(count(err, "thread 'deskview-generated-context-maker' failed"), 1u) << err;
    EXPECT_EQ(count(err, c.report), 1u) << err;
    // What the thread had built is released, newest first, before the line.
    const auto report_at = err.find(c.report);
    const auto second_at = err.find("released second\n");
    const auto first_at = err.find("released first\n");
    ASSERT_NE(second_at, std::string::npos) << err;
    ASSERT_NE(first_at, std::string::npos) << err;
    // The helper builds first and then second, so the newest-first release prints second before
    // first.
    EXPECT_LT(second_at, first_at) << err;
    // A fatal report comes before the releases; a caught exception is reported after them.
    EXPECT_EQ(report_at < second_at, c.reported_before_release) << err;
    // The fixed line comes once, last; then the process ends at once:
    // nothing on the main thread unwinds and no exit handler runs.
    EXPECT_EQ(count(err, fixed), 1u) << err;
    ASSERT_GE(err.size(), fixed.size());
    EXPECT_EQ(err.substr(err.size() - fixed.size()), fixed) << err;
    EXPECT_EQ(count(err, "released main"), 0u) << err;
    EXPECT_EQ(count(err, "exit handlers ran"), 0u) << err;
    // Matches the helper's "build_app_context_with returned" line, which appears only if the build
    // call came back.
    EXPECT_EQ(count(err, "returned"), 0u) << err;
  }
}

}  // namespace
