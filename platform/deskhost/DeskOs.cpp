/*
 * Answers the host's questions to Linux: environment variables, paths worked out from the
 * program's own location, the switch to another runtime folder, a restart in place, and end
 * signals as ordinary calls. A signal's number goes from the handler through a non-blocking pipe
 * to a watcher thread, which runs the callback. The pipe's write end and the previous dispositions
 * are process-wide, so Start refuses while a watch runs, and Stop undoes its steps in reverse
 * order.
 */
#include "platform/deskhost/DeskOs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/ipc/IpcSocket.h"
#include "platform/win/special_folders.h"

namespace deskhost {

namespace {
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

const int kEndSignals[] = {SIGTERM, SIGINT};
// The write end of the running watch's pipe, -1 when none runs.
std::atomic<int> g_signalPipe{-1};
struct sigaction g_previous[2];

// Async-signal-safe: one write, errno kept.
void OnEndSignal(int signo) {
  const int saved = errno;
  const int fd = g_signalPipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// The watcher's own wake-up at Stop: no signal has number 0.
const unsigned char kStopByte = 0;
}  // namespace

bool CEndSignalWatch::Start(std::function<void(int)> onSignal) {
  if (m_watcher.joinable() || g_signalPipe.load() >= 0) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  m_read = fds[0];
  m_write = fds[1];
  m_onSignal = std::move(onSignal);
  // The pipe is published before the handlers are installed, so the first signal already has
  // somewhere to go.
  g_signalPipe.store(m_write);
  m_watcher = std::thread([this] { Watch(); });
  struct sigaction action {};
  action.sa_handler = &OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 2; ++i) ::sigaction(kEndSignals[i], &action, &g_previous[i]);
  return true;
}

void CEndSignalWatch::Stop() {
  if (!m_watcher.joinable()) return;
  for (size_t i = 0; i < 2; ++i) ::sigaction(kEndSignals[i], &g_previous[i], nullptr);
  // The stop byte queues behind signal bytes already in the pipe, so the watcher hands those over
  // before it ends.
  ssize_t ignored = ::write(m_write, &kStopByte, 1);
  (void)ignored;
  m_watcher.join();
  // Cleared before the close: the system may give the same descriptor number to another file.
  g_signalPipe.store(-1);
  ::close(m_read);
  ::close(m_write);
  m_read = m_write = -1;
  m_onSignal = nullptr;
}

void CEndSignalWatch::Watch() {
  for (;;) {
    pollfd p{m_read, POLLIN, 0};
    // After an interrupted poll the non-blocking read finds at worst nothing, the inner loop ends
    // and the poll starts again.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(m_read, &byte, 1);
      if (n != 1) break;
      if (byte == kStopByte) return;
      m_onSignal(byte);
    }
  }
}

bool HaveDisplay() {
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
}

bool ProbeWanted() {
  const char* value = std::getenv("TAVLEN_UI_PROBE");
  return value && std::string(value) == "1";
}

std::string OwnFolder() {
  char self[PATH_MAX] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::string();
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string ResourceFolder(const std::string& name, const std::string& marker,
                           const std::string& fallback) {
  const std::string own = OwnFolder();
  if (!own.empty()) {
    // Beside the program (a build tree), then the package's shared folder.
    for (const std::string& folder : {own + "/" + name, own + "/../share/tavlen/frontend/" + name}) {
      if (::access((folder + "/" + marker).c_str(), R_OK) == 0) return folder;
    }
  }
  return fallback;
}

std::string ProbeSocketPath() { return VurUrar::ipcsock::EndpointPath(L"tavlendesk-probe"); }

void TakeRuntimeFolder(const std::string& folder) {
  winplat::UseRuntimeFolder(folder);
  // For "/run/user/1000/tavlen" the parent is "/run/user/1000" and the leaf "tavlen". With a leaf
  // other than the two below, the environment stays as it is.
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string parent = folder.substr(0, slash), leaf = folder.substr(slash + 1);
  if (leaf == "tavlen") {
    ::setenv("XDG_RUNTIME_DIR", parent.c_str(), 1);
  } else if (leaf == "tavlen-run") {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_STATE_HOME", parent.c_str(), 1);
  }
}

void RestartProgram(const std::string& argument) {
  // readlink writes no terminator; the zeroed buffer and the byte held back end the string that
  // execv gets.
  char self[PATH_MAX] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return;
  std::vector<char*> argv{self};
  // execv takes writable strings, so the argument is copied; the copy must live until the call.
  std::string copy = argument;
  if (!copy.empty()) argv.push_back(&copy[0]);
  argv.push_back(nullptr);
  ::execv(self, argv.data());
}

}  // namespace deskhost
