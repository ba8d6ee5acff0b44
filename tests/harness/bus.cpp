#include "tests/harness/bus.h"

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>

#include "tests/harness/natlab.h"

namespace k2v::testing {

std::unique_ptr<PrivateBus> PrivateBus::Start(std::string* error) {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->address_ = "unix:path=" + bus->dir_ / "bus";
  // The session bus's own configuration without its service directories: a
  // k2v installed on the machine must never be started by a test's bus in
  // place of the daemon under test.
  std::string config = "--session";
  {
    std::ifstream in("/usr/share/dbus-1/session.conf");
    std::string text(std::istreambuf_iterator<char>(in), {});
    const std::regex service_dirs("<standard_session_servicedirs\\s*/>");
    // If the system file cannot be read, the text is empty, nothing matches and the bus runs with
    // plain --session.
    if (std::regex_search(text, service_dirs)) {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before dbus-daemon is started to read it.
      std::ofstream(bus->dir_ / "session.conf") << std::regex_replace(text, service_dirs, "");
      config = "--config-file=" + bus->dir_ / "session.conf";
    }
  }
  // The socket file exists from bind() on, but connections are refused until
  // listen(); the daemon prints its address only once it accepts them.
  bus->process_ = StartService(
      {.argv = {"dbus-daemon", config, "--nofork", "--nopidfile", "--nosyslog", "--print-address=1",
                "--address=" + bus->address_},
       .env = {},
       .cwd = {},
       .name = "dbus-daemon"},
      [address = bus->address_](Process& process) {
        // dbus-daemon prints its address followed by ",guid=" and an identifier, so the match
        // takes in that suffix.
        return process.WaitForLine(address + ",guid=", 0ms).has_value();
      },
      10s, error);
  if (!bus->process_) return nullptr;
  return bus;
}

SignalRecorder::SignalRecorder(sdbus::IConnection& connection, const std::string& sender) {
  // The callback holds `this`. `slot_` is the last member declared and so the first destroyed,
  // which drops the match before the list and mutex it writes to are gone.
  slot_ =
      connection.addMatch("type='signal',sender='" + sender + "'", [this](sdbus::Message& m) { Record(m); });
}

// Runs on the thread that processes the connection. The signal is decoded into a local without the
// lock, which is taken only to append it, so waiting tests are not held up by the decoding.
void SignalRecorder::Record(sdbus::Message& message) {
  ReceivedSignal signal;
  signal.interface = message.getInterfaceName();
  signal.member = message.getMemberName();
  signal.at = std::chrono::steady_clock::now();
  for (;;) {
    std::string type, contents;
    message.peekType(type, contents);
    // The end of the arguments can show as an empty type or as a string holding one NUL character;
    // both end the loop.
    if (type.empty() || type[0] == '\0') break;
    signal.signature += type;
    switch (type[0]) {
      case 'y': {
        uint8_t v;
        message >> v;
        // std::to_string promotes the byte to int, so 65 becomes "65" and not "A".
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 'b': {
        bool v;
        message >> v;
        signal.args.push_back(v ? "true" : "false");
        break;
      }
      case 'n': {
        int16_t v;
        message >> v;
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 'q': {
        uint16_t v;
        message >> v;
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 'i': {
        int32_t v;
        message >> v;
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 'u': {
        uint32_t v;
        message >> v;
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 'x': {
        int64_t v;
        message >> v;
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 't': {
        uint64_t v;
        message >> v;
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 'd': {
        double v;
        message >> v;
        // Fixed notation with six decimals: 0.5 is recorded as "0.500000", which is what a
        // comparison must expect.
        signal.args.push_back(std::to_string(v));
        break;
      }
      case 's': {
        std::string v;
        message >> v;
        signal.args.push_back(v);
        break;
      }
      default:
        // The argument has not been read, so peekType would report it again without end; decoding
        // therefore stops here, and a plain break would leave only the switch. Later arguments are
        // lost too: for "sa{sv}u" the signature is "sa" and the arguments are the string and "?".
        signal.args.push_back("?");
        goto done;  // containers: the signature is enough
    }
  }
done:
  std::lock_guard lock(mutex_);
  signals_.push_back(std::move(signal));
  changed_.notify_all();
}

// Searches the recorded signals from index `from` on, then sleeps until more arrive. A signal
// recorded before the call is found as well, so a caller who wants only new ones passes a Count()
// taken before the action. The result is a copy.
std::optional<ReceivedSignal> SignalRecorder::WaitFor(const std::string& member,
                                                      std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t next = from;
  for (;;) {
    for (; next < signals_.size(); ++next) {
      if (signals_[next].member == member) return signals_[next];
    }
    // The wait releases the mutex, so a signal can be added just as the time runs out. With `next`
    // at 3 and four signals now in the list, the loop scans the fourth before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= signals_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<ReceivedSignal> SignalRecorder::All() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

size_t SignalRecorder::Count() const {
  std::lock_guard lock(mutex_);
  return signals_.size();
}

// `done` is tested before the deadline, so a condition that already holds succeeds even with a
// zero timeout. It is tested again after each processed message.
bool DriveUntil(sdbus::IConnection& connection, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (connection.processPendingRequest()) continue;
    auto poll_data = connection.getEventLoopPollData();
    pollfd fd{poll_data.fd, poll_data.events, 0};
    // The 50 ms cap makes the loop look at `done` and the deadline again even when the bus is
    // quiet; the return can therefore come up to about that much after the deadline.
    poll(&fd, 1, 50);
  }
  return true;
}

std::string K2vBinary() { return K2V_BINARY; }

std::vector<std::string> K2vCommand() {
  std::vector<std::string> command;
#ifdef K2V_EMULATOR
  std::istringstream emulator(K2V_EMULATOR);
  // Splits at whitespace only; quotes in the macro have no effect, so no single argument can
  // contain a space.
  for (std::string word; emulator >> word;) command.push_back(word);
#endif
  command.push_back(K2vBinary());
  return command;
}

bool UnderEmulator() {
#ifdef K2V_EMULATOR
  return true;
#else
  return false;
#endif
}

// The static is initialised on the first call and kept for the process, a failed measurement (-1)
// included.
int EmulatorThreads() {
#ifdef K2V_EMULATOR
  static const int threads = [] {
    std::vector<std::string> argv = K2vCommand();
    // K2vCommand puts the binary last, so replacing the last word runs the probe under the same
    // emulator and options.
    argv.back() = K2V_EMULATOR_PROBE;
    auto probe = Process::Start({.argv = argv, .env = {}, .cwd = {}, .name = "emulator probe"});
    if (!probe || !probe->WaitForLine("waiting", 20s)) return -1;
    int all = ThreadCount(probe->pid());
    return all < 1 ? -1 : all - 1;  // the probe itself runs one thread
  }();
  return threads;
#else
  return 0;
#endif
}

// GCC defines a macro for this while Clang answers through __has_feature. That test is nested
// because a preprocessor without __has_feature could not parse it in the same condition.
bool UnderAddressSanitizer() {
  // The harness is built with the daemon's flags, so its own build tells.
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

int SanitizerThreads() {
  // The harness is built with the daemon's flags, so its own build tells.
#if defined(__SANITIZE_THREAD__)
  return 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return 1;
#endif
#endif
  return 0;
}

void K2vFixture::StartBus() {
  if (bus) return;
  std::string error;
  bus = PrivateBus::Start(&error);
  ASSERT_TRUE(bus) << error;
  client = sdbus::createSessionBusConnectionWithAddress(bus->address());
  // The match is added before the loop thread starts, and before any daemon is launched by this
  // fixture, so the first signals are not missed.
  signals = std::make_unique<SignalRecorder>(*client, "com.velmora.k2v");
  client->enterEventLoopAsync();
}

std::unique_ptr<Process> K2vFixture::LaunchK2v(const std::vector<std::string>& arguments, bool wait_ready) {
  StartBus();
  std::vector<std::string> argv = K2vCommand();
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv = Wrap(k2v_netns, argv);
  // Taken before the start so that a "ready" from an earlier launch in the same test does not
  // count: with 12 signals recorded, the search begins at index 12.
  size_t mark = signals->Count();
  std::string error;
  auto process = Process::Start(
      {.argv = argv, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}, .cwd = dir.path(), .name = "k2v"},
      &error);
  EXPECT_TRUE(process) << error;
  if (process && wait_ready) {
    EXPECT_TRUE(signals->WaitFor("ready", 20s, mark)) << "k2v sent no ready signal";
  }
  return process;
}

void K2vFixture::StartDaemon(const std::vector<std::string>& arguments) {
  k2v = LaunchK2v(arguments);
  ASSERT_TRUE(k2v);
  proxy = sdbus::createProxy(*client, "com.velmora.k2v", "/");
}

// Needs the proxy that StartDaemon creates. `fill` appends the arguments in signature order. The
// timeout is in microseconds, so 10 s; an error reply or a timeout is thrown as sdbus::Error.
sdbus::MethodReply K2vFixture::Call(const std::string& interface, const std::string& method,
                                    const std::function<void(sdbus::MethodCall&)>& fill) {
  auto call = proxy->createMethodCall(interface, method);
  if (fill) fill(call);
  return proxy->callMethod(call, 10'000'000);
}

void K2vFixture::TearDown() {
  if (HasFailure()) {
    for (const Process* peer : reported) {
      if (!peer) continue;
      auto lines = peer->Lines();
      // The comparison keeps the unsigned subtraction from wrapping: 100 lines start at 40, 45
      // lines at 0.
      for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) {
        std::cerr << peer->name() << ": " << lines[i] << '\n';
      }
    }
  }
  if (k2v) {
    // Stopped before its output is scanned, since a sanitizer may report only at exit. A report
    // found below counts as a failure and so also brings out the log.
    k2v->Stop();
    // Sanitizer reports of the daemon land in its output; show them on failure.
    for (const auto& line : k2v->Lines()) {
      if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos) {
        ADD_FAILURE() << "k2v: " << line;
      }
    }
    // A failed test shows the end of the daemon's log: a failure seen only
    // once, on CI or under emulation, is then still readable afterwards.
    if (HasFailure()) {
      auto lines = k2v->Lines();
      size_t from = lines.size() > 200 ? lines.size() - 200 : 0;
      for (size_t i = from; i < lines.size(); ++i) std::cerr << "k2v: " << lines[i] << '\n';
    }
  }
  proxy.reset();
  // Leaving the loop joins its thread, so no callback can reach the recorder while it is
  // destroyed. The recorder then goes before the connection its match belongs to.
  if (client) client->leaveEventLoop();
  signals.reset();
  client.reset();
  bus.reset();
}

DialerStandIn::DialerStandIn(const std::string& address, std::optional<std::chrono::milliseconds> reply_after)
    : reply_after_(reply_after), connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
  connection_->requestName("com.velmora.rozezov_k2v");
  object_ = sdbus::createObject(*connection_, "/");
  object_->registerMethod("activateWindow")
      .onInterface("com.velmora.rozezov_k2v")
      .implementedAs([this](sdbus::Result<>&& result) {
        std::lock_guard lock(mutex_);
        // Keeping the result object defers the reply: returning from the handler sends nothing,
        // and the caller waits until returnResults is called.
        held_.push_back({std::move(result), std::chrono::steady_clock::now()});
        changed_.notify_all();
      });
  object_->finishRegistration();
  signals = std::make_unique<SignalRecorder>(*connection_, "com.velmora.k2v");
  connection_->enterEventLoopAsync();
  if (reply_after_) answerer_ = std::thread([this] { AnswerLoop(); });
}

DialerStandIn::~DialerStandIn() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  if (answerer_.joinable()) answerer_.join();
  connection_->leaveEventLoop();
  // `signals` is declared before `connection_`, so by member order it would be destroyed after it;
  // it is released here while the connection still exists.
  signals.reset();
  object_.reset();
}

size_t DialerStandIn::Raised() const {
  std::lock_guard lock(mutex_);
  // Answered calls stay in the list, so this counts them too, and the numbers taken by Answer
  // never shift.
  return held_.size();
}

std::vector<std::chrono::steady_clock::time_point> DialerStandIn::RaisedAt() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& call : held_) at.push_back(call.at);
  return at;
}

// Replies go out without `mutex_` held: sending takes the bus library's
// lock, which its loop holds while it hands a new call to us.
void DialerStandIn::Answer(size_t n) {
  std::unique_ptr<sdbus::Result<>> result;
  {
    std::lock_guard lock(mutex_);
    // A number with no call yet makes at() throw std::out_of_range.
    Held& call = held_.at(n);
    if (call.answered) return;
    // Set under the lock, so Answer and the answering thread cannot both reply to one call.
    call.answered = true;
    result = std::make_unique<sdbus::Result<>>(std::move(call.result));
  }
  result->returnResults();
}

// Runs only when `reply_after_` has a value, which it dereferences. With a 200 ms delay and calls
// at 0 and 150 ms, it sleeps until 200, answers the first, scans again and sleeps until 350. Calls
// still held when `stop_` is set get no reply from here.
void DialerStandIn::AnswerLoop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    auto next = std::chrono::steady_clock::time_point::max();
    std::vector<std::unique_ptr<sdbus::Result<>>> due;
    for (auto& call : held_) {
      if (call.answered) continue;
      const auto at = call.at + *reply_after_;
      if (at <= std::chrono::steady_clock::now()) {
        call.answered = true;
        due.push_back(std::make_unique<sdbus::Result<>>(std::move(call.result)));
      } else {
        next = std::min(next, at);
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& result : due) result->returnResults();
      due.clear();  // their messages too are released under the bus library's lock
      lock.lock();
      // Calls may have arrived, or `stop_` been set, while the lock was released, and their
      // notification is gone; scanning again before any wait picks them up.
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace k2v::testing
