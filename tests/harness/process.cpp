/*
 * Starts helper programs with fork and exec and gathers their output through one pipe, which a
 * reader thread splits into lines. Lines and the end-of-output flag are shared under the mutex,
 * and waiting tests are woken through the condition variable; pid and exit status have no lock.
 * Stopping reaps the child and then joins the reader, so the lines are complete afterwards.
 * StartService adds a readiness poll on top, and the remaining functions are small aids for
 * directories, threads, polling and quoting.
 */
#include "tests/harness/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace k2v::testing {

std::unique_ptr<Process> Process::Start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Process> {
    if (error) *error = why;
    return nullptr;
  };
  if (options.argv.empty()) return fail("no program");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited entries, so the caller's value wins for a key present in both.
  for (const auto& [key, value] : options.env) env[key] = value;
  // Race reports of a helper built with ThreadSanitizer (the daemon under
  // test) would be lost in its output, which few tests read to the end, and
  // a daemon stopped by a signal does not fail a test with its exit status.
  // scripts/test --tsan names a directory for them instead and fails the run
  // when any report file appears there. The file is named after the test
  // and the program (the sanitizer adds the process id).
  if (auto dir = env.find("K2V_TSAN_LOG_DIR"); dir != env.end() && !dir->second.empty()) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string file = options.argv[0].substr(options.argv[0].find_last_of('/') + 1);
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
      file = std::string(test->test_suite_name()) + "." + test->name() + "." + file;
    }
    // Parameterised tests have slashes in their names: suite "Net/Call", test "Drop/0" and program
    // "k2v" give "Net_Call.Drop_0.k2v".
    std::replace_if(
        file.begin(), file.end(), [](char c) { return c == '/' || c == ':' || c == ' '; }, '_');
    std::string& tsan = env["TSAN_OPTIONS"];
    tsan += (tsan.empty() ? "" : ":") + std::string("log_path=") + dir->second + "/" + file;
  }
  // Everything that allocates happens before the fork, since another thread could hold the heap
  // lock at that moment. The pointer arrays refer into the strings, so each string vector is
  // filled before its first pointer is taken. Exec needs both arrays to end in null.
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = options.argv;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps helpers started later from inheriting this pipe. The dup2 copies in the
  // child lack the flag, so its stdout and stderr survive exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
    // it died before.
    if (getppid() != parent) _exit(127);
    // A signal mask survives exec, so one blocked in the test would otherwise stay blocked in the
    // helper, SIGTERM included.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);  // keeps terminal Ctrl-C and test-runner signals to ourselves
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    const char message[] = "exec failed\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(127);
  }
  // While the parent held this write end, the reader would never see end of file.
  close(fds[1]);
  std::unique_ptr<Process> process(new Process());
  process->name_ = options.name.empty() ? options.argv[0] : options.name;
  process->pid_ = pid;
  // The thread keeps a bare pointer to the object, which stays valid because the destructor joins
  // it through Stop.
  process->reader_ = std::thread([p = process.get(), fd = fds[0]] { p->ReadLines(fd); });
  return process;
}

Process::~Process() { Stop(); }

// Reads may split lines anywhere: "ab\ncd" followed by "e\n" yields "ab" and "cde", with the
// unfinished tail kept in `pending`.
void Process::ReadLines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    std::vector<std::string> complete;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      complete.push_back(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& line : complete) lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  close(fd);
  // The unterminated last line and the flag are published under one lock, so whoever sees the flag
  // also sees every line.
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending);
  output_closed_ = true;
  changed_.notify_all();
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t Process::LineCount() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

// `next` remembers how far the search got, so a wake-up scans only new lines. The closed flag is
// tested after the scan, which lets a match in the final output still count.
std::optional<std::string> Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                                size_t from) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (lines_[next].find(text) != std::string::npos) return lines_[next];
    }
    if (output_closed_) return std::nullopt;
    // A time-out ends the wait only if no unseen line arrived with it; otherwise the loop scans
    // once more.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size()) {
      return std::nullopt;
    }
  }
}

// Once reaped, the pid may belong to another process, so a recorded exit status blocks the signal.
bool Process::Signal(int signal) const { return pid_ > 0 && !exit_status_ && kill(pid_, signal) == 0; }

// True means there is nothing left to wait for. The status is recorded once, and a death by signal
// becomes 128 plus its number: SIGKILL gives 128 + 9 = 137.
bool Process::Reap(bool block) {
  if (exit_status_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// The child is checked before the deadline, so a zero time-out still collects one that has ended.
// Joining the reader completes the lines before the status is returned.
std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

// Not a pure query: it reaps an ended child and stores its status.
bool Process::Running() { return !Reap(false); }

// May be called again after the process has ended, as the destructor does.
void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !Reap(false)) {
    kill(pid_, SIGTERM);
    if (!WaitExit(grace)) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
  }
  // Also needed when Running already reaped the child, because that path leaves the reader
  // unjoined.
  if (reader_.joinable()) reader_.join();
}

std::unique_ptr<Process> StartService(const Process::Options& options,
                                      const std::function<bool(Process&)>& ready,
                                      std::chrono::milliseconds timeout, std::string* error) {
  auto process = Process::Start(options, error);
  if (!process) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready(*process)) return process;
    if (!process->Running()) {
      if (error) {
        *error = process->name() + " ended before it was ready:";
        for (const auto& line : process->Lines()) *error += "\n  " + line;
      }
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Stopping first joins the reader, so the message below has the helper's complete output to
      // draw on.
      process->Stop();
      if (error) {
        *error = process->name() + " not ready in time; its last lines:";
        const auto lines = process->Lines();
        // With 100 lines this starts at 60; the size test keeps the unsigned subtraction from
        // wrapping when there are fewer than 40.
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
          *error += "\n  " + lines[i];
      }
      return nullptr;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp fills in the X's inside `pattern` itself. On failure the path is left empty, which the
  // destructor checks before removing anything.
  char* made = mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ignored);
}

int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 8 characters long and stoi skips the blanks after it, so "Threads:\t5" gives 5.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The condition is tested before the clock, so it runs at least once even with a zero time-out.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Single quotes protect everything but themselves, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace k2v::testing
