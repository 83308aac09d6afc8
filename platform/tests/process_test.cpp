/*
 * Starts real child processes, directly through spawnProcess and through the plovane-open tool,
 * and checks what those children saw of their arguments, environment, descriptors, session and
 * signals. The shell scripts they run write their findings to files in a temporary folder, which
 * the test reads once the child has ended. An application started by plovane-open is not a direct
 * child of the test and can't be waited for by process number, so its output is awaited through
 * the folder instead. The tests change state of the whole test process, such as descriptors,
 * signal dispositions and environment variables.
 */
#include "plovane/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "child_process.h"
#include "plovane/common/file_io.h"
#include "plovane/platform/bundle.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace plovane::platform;
using plovane::testing::TempDir;

namespace {

// Blocks without a time limit and reaps the child, so a process number can be passed here only
// once. The result is the raw wait status, which callers decode with WEXITSTATUS.
int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// Waits for a file that a detached process writes (its folder changes with every write).
std::string awaitFile(const fs::path& path) {
  // Lives outside the condition so that whatever was read last is still returned when the five
  // seconds run out.
  std::string text;
  (void)plovane::testing::awaitInFolder(path.parent_path(), [&] {
    // A file that can't be read yet counts as empty, which keeps the wait going until the writer
    // has created it.
    auto read = plovane::readWholeFile(path.string());
    text = read ? *read : "";
    // The shell creates the file before echo fills it, so existence is not enough; the final
    // newline marks the line as complete.
    return !text.empty() && text.back() == '\n';
  }, std::chrono::seconds(5));
  return text;
}

TEST(ProcessTest, ChildSeesArgumentsEnvironmentDirectoryAndNullStreams) {
  TempDir dir;
  SpawnRequest request;
  request.program = "/bin/sh";
  // After -c and the script, the shell takes the next arguments as $0 and $1, so "a b" is $0 and
  // "c" is $1. The space inside $0 shows that arguments aren't joined and split again. cat ends
  // only when standard input does, and the last echo makes the exit status depend on a writable
  // standard error.
  request.arguments = {"-c", "echo \"$0 $1 $PLOVANE_X $(pwd)\" > out; cat; echo err >&2", "a b", "c"};
  request.environment = std::vector<std::string>{"PLOVANE_X=seen", "PATH=/usr/bin:/bin"};
  request.workingDirectory = dir.path();
  auto pid = spawnProcess(request);
  ASSERT_TRUE(pid);
  EXPECT_EQ(WEXITSTATUS(waitFor(*pid)), 0);
  // The environment listed above has no PWD, so pwd works out the real directory; the comparison
  // needs a temporary path free of symbolic links.
  EXPECT_EQ(*plovane::readWholeFile((dir / "out").string()), "a b c seen " + dir.path().string() + "\n");
}

// A descriptor the caller holds without close-on-exec (a file and a pipe here) must not reach
// the child; the three standard streams still do.
TEST(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
  TempDir dir;
  // Numbers far from the ones a shell uses for itself; none is close-on-exec.
  constexpr int kHeld[] = {40, 41, 42};
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int file = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  // dup2 leaves close-on-exec off on the new descriptor, which makes these copies inheritable by
  // default.
  ASSERT_EQ(::dup2(file, kHeld[0]), kHeld[0]);
  ASSERT_EQ(::dup2(pipeEnds[0], kHeld[1]), kHeld[1]);
  ASSERT_EQ(::dup2(pipeEnds[1], kHeld[2]), kHeld[2]);
  // The originals have low numbers that the script doesn't look at, so only the copies at 40 to 42
  // stay open.
  for (int fd : {file, pipeEnds[0], pipeEnds[1]}) ::close(fd);
  for (int fd : kHeld) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  SpawnRequest request;
  request.program = "/bin/sh";
  // /dev/fd lists the descriptors of the process that looks, here the shell (test is built in).
  request.arguments = {"-c", "for n in 40 41 42; do [ -e /dev/fd/$n ] && echo $n; done > held; "
                             "[ -e /dev/fd/0 ] && echo standard > streams"};
  request.workingDirectory = dir.path();
  auto pid = spawnProcess(request);
  // Closed before the assertion, so that a failed start doesn't leave them open for later tests.
  for (int fd : kHeld) ::close(fd);
  ASSERT_TRUE(pid);
  waitFor(*pid);
  // The redirection creates this file even when the loop prints nothing, so empty content means
  // that the shell looked and found none of the three.
  EXPECT_EQ(*plovane::readWholeFile((dir / "held").string()), "");
  EXPECT_EQ(*plovane::readWholeFile((dir / "streams").string()), "standard\n");
}

TEST(ProcessTest, MissingProgramIsAStartError) {
  SpawnRequest request;
  request.program = "/nonexistent/program";
  auto pid = spawnProcess(request);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().code, std::errc::no_such_file_or_directory);
  request.program = "plovane-no-such-command";
  EXPECT_FALSE(spawnProcess(request));
}

// An ignored signal stays ignored across exec, so the parent ignores SIGPIPE before the spawn to
// make a missing reset visible, and restores the default afterwards.
TEST(ProcessTest, NewSessionAndSignalDispositionsReset) {
  TempDir dir;
  ::signal(SIGPIPE, SIG_IGN);
  SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "ps -o sid= -p $$ > sid; ps -o ignored= -p $$ > sig"};
  request.workingDirectory = dir.path();
  request.newSession = NewSession::yes;
  auto pid = spawnProcess(request);
  ASSERT_TRUE(pid);
  waitFor(*pid);
  ::signal(SIGPIPE, SIG_DFL);
  // A session leader's session number equals its process number, and $$ is the shell that was
  // spawned. stoi skips the padding ps puts in front.
  EXPECT_EQ(std::stoi(*plovane::readWholeFile((dir / "sid").string())), *pid);
  // The mask of ignored signals, in hexadecimal.
  const unsigned long long ignored = std::stoull(*plovane::readWholeFile((dir / "sig").string()), nullptr, 16);
  // Signal n is bit n-1 of the mask: SIGPIPE is 13, so the bit tested is 0x1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE must not stay ignored in the child";
}

TEST(ProcessTest, ChildProcessReapsOnceAndNeverSignalsAfterwards) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "exit 3"};
  auto pid = spawnProcess(request);
  ASSERT_TRUE(pid);
  ChildProcess child(*pid);
  ASSERT_TRUE(plovane::testing::awaitProcessEnd(*pid, std::chrono::seconds(10)));
  EXPECT_FALSE(child.isRunning());
  // Once a child is reaped, its number may go to an unrelated process, so even signal 0, which
  // delivers nothing and only probes the target, has to be refused.
  EXPECT_FALSE(child.signal(0));
  EXPECT_FALSE(child.signal(SIGTERM));
}

TEST(ProcessTest, SignalStopsARunningChild) {
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.arguments = {"30"};
  auto pid = spawnProcess(request);
  ASSERT_TRUE(pid);
  ChildProcess child(*pid);
  EXPECT_TRUE(child.isRunning());
  EXPECT_TRUE(child.signal(SIGTERM));
  // Two seconds is far less than the 30 the child would sleep, so an end within it comes from the
  // signal.
  EXPECT_TRUE(plovane::testing::awaitProcessEnd(*pid, std::chrono::seconds(2)));
  EXPECT_FALSE(child.isRunning());
}

TEST(ProcessTest, EnvironmentWithoutDropsOnlyTheNamedVariable) {
  ::setenv("PLOVANE_DROP_ME", "1", 1);
  ::setenv("PLOVANE_DROP_ME_NOT", "2", 1);
  // The second variable's name begins with the first one's, so a match on the bare prefix without
  // the "=" would drop both.
  auto env = environmentWithout("PLOVANE_DROP_ME");
  EXPECT_EQ(std::count(env.begin(), env.end(), "PLOVANE_DROP_ME=1"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "PLOVANE_DROP_ME_NOT=2"), 1);
}

TEST(OpenerTest, StartsTheBundleExecutableDetachedWithForwardedArguments) {
  TempDir dir;
  const fs::path app = dir / "Plovane.app";
  ASSERT_TRUE(writeInfoPlist(app, {{"CFBundleExecutable", std::string("Plovane")}}));
  fs::create_directories(app / "Contents/MacOS");
  const fs::path out = dir / "args";
  {
    // The block closes the stream before the script is started: that flushes the text, and Linux
    // refuses to execute a file still open for writing.
    std::ofstream script(app / "Contents/MacOS/Plovane");
    script << "#!/bin/sh\necho \"$# $1 $(ps -o sid= -p $$)\" > '" << out.string() << "'\n";
  }
  fs::permissions(app / "Contents/MacOS/Plovane", fs::perms::owner_all);

  SpawnRequest open;
  open.program = std::string(PLOVANE_BIN_DIR) + "/plovane-open";
  open.arguments = {"-g", app.string(), "--args", "--from-host"};
  auto pid = spawnProcess(open);
  ASSERT_TRUE(pid);
  EXPECT_EQ(WEXITSTATUS(waitFor(*pid)), 0);
  const std::string seen = awaitFile(out);
  ASSERT_FALSE(seen.empty());
  // "1 --from-host " is 1 + 1 + 11 + 1 = 14 characters; the session number follows. The count of 1
  // shows that "--args" itself is not passed on.
  EXPECT_EQ(seen.substr(0, 14), "1 --from-host ");
  EXPECT_NE(std::stoi(seen.substr(14)), ::getsid(0)) << "started in a session of its own";
}

TEST(OpenerTest, FailsWithOneLineForABundleWithoutExecutable) {
  TempDir dir;
  fs::create_directories(dir / "Empty.app");
  SpawnRequest open;
  open.program = std::string(PLOVANE_BIN_DIR) + "/plovane-open";
  open.arguments = {"-g", (dir / "Empty.app").string()};
  auto pid = spawnProcess(open);
  ASSERT_TRUE(pid);
  EXPECT_EQ(WEXITSTATUS(waitFor(*pid)), 1);
}

}  // namespace

TEST(ProcessTest, StreamsCanBeTheCallersDescriptors) {
  // With close-on-exec ends, cat doesn't inherit the write end of its own input, which would keep
  // it from ever seeing the end of that input.
  auto inputEnds = plovane::testing::closeOnExecPipe();
  auto outputEnds = plovane::testing::closeOnExecPipe();
  ASSERT_TRUE(inputEnds.read.valid() && outputEnds.read.valid());
  // release() hands the descriptors over to plain ints, so from here on the test has to close each
  // of them itself.
  int input[2] = {inputEnds.read.release(), inputEnds.write.release()};
  int output[2] = {outputEnds.read.release(), outputEnds.write.release()};
  SpawnRequest request;
  request.program = "/bin/cat";
  request.standardInput = StreamMode::descriptor;
  request.standardInputDescriptor = input[0];
  request.standardOutput = StreamMode::descriptor;
  request.standardOutputDescriptor = output[1];
  auto pid = spawnProcess(request);
  ::close(input[0]);
  ::close(output[1]);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::write(input[1], "ping", 4), 4);
  ::close(input[1]);
  std::string seen(16, '\0');
  // The test's copy of the write end is closed by now, so if cat ended without writing, read would
  // return 0 instead of blocking.
  seen.resize(static_cast<std::size_t>(::read(output[0], seen.data(), seen.size())));
  ::close(output[0]);
  EXPECT_EQ(seen, "ping");
  // cat ends because closing input[1] ended its input; without that close this wait would not
  // return.
  waitFor(*pid);

  request.standardInputDescriptor = -1;  // a descriptor mode without a descriptor is refused
  EXPECT_EQ(spawnProcess(request).error().code, std::errc::bad_file_descriptor);
}
