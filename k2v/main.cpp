// k2v: headless SIP telephone service driven over the D-Bus session bus.
//
// The main thread starts everything, then only waits for SIGINT, SIGTERM and
// SIGHUP, which stay blocked in every thread and are read here synchronously.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "k2v/entry_point.h"
#include "sip_server/dbus_client.h"
#include "sip_server/sip_server.h"
#include "xlog/xlog.h"

int main(int argc, char** argv) {
  using namespace k2v;

  Settings settings;
  xlog::Xlog log;

  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string usage;
  if (!ReadCommandLineParameters(settings, arguments, argc > 0 ? argv[0] : "k2v", usage)) {
    std::cerr << usage << std::flush;
    return 1;
  }

  if (!settings.pid_file.empty()) {
    std::string error = CreatePIDFile(settings.pid_file);
    if (!error.empty()) {
      log.Fatal("k2v", " error creating PID file: ", error);
      return 1;
    }
    log.Debug("k2v", " created PID file: ", settings.pid_file);
  }

  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals can only be taken by the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = sip_server::SIPServer::New(1);
  // Before the bus opens: a bus lost at once must already reach this thread.
  server->MainPid = ::getpid();

  if (!server->DbusOpen()) {
    log.Fatal("k2v", " could not open Dbus: session bus");
    return 1;
  }

  // PulseAudio's stored volume for VoIP streams, read once for the log. Any
  // failure is logged by the client and the start-up goes on; the client (and
  // its connection to PulseAudio) lives until the process ends.
  std::unique_ptr<sip_server::DBusClient> pulse_client = sip_server::DBusClient::New(*server);
  if (pulse_client) {
    std::string pulse_address = pulse_client->PulseServerAddress();
    if (pulse_client->PulseConnect(pulse_address)) {
      pulse_client->PulseGetChannelVolume(sip_server::kVoipRestoreEntry);
    }
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log.Debug("k2v", " process ready");
  server->SendSignalReady();

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      log.Info("k2v", " SIGNAL - received hangup signal: ", strsignal(signal));
      continue;
    }
    log.Info("k2v", " SIGNAL - received signal: ", strsignal(signal));
    break;
  }

  log.Debug("k2v", " ended");
  // Marked before the bus closes: a registration answer arriving meanwhile
  // reports to nobody without calling it an error.
  server->shutting_down = true;
  server->DbusClose();
  // Before the workers stop: the registrars' answers (and challenges) come
  // in on the SIP receive loop. Callers then reach voicemail at once instead
  // of a binding that stays for up to an hour.
  server->UnregisterAccounts();
  server->Exit();
  if (server->bus_lost) {
    log.Info("k2v", " exiting with status ", kExitBusLost, ": the session bus was lost");
    return kExitBusLost;
  }
  return 0;
}
