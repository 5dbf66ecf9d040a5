#pragma once
// The host's operating-system side: where its files are, whether a display is there, the probe's
// socket path, and starting the program again.  Every Linux call of the host is here.
#include <functional>
#include <string>
#include <thread>

namespace deskhost {

// True when $DISPLAY, $WAYLAND_DISPLAY or $QT_QPA_PLATFORM is set and not empty.
bool HaveDisplay();
// True when $TAVLEN_UI_PROBE is "1".
bool ProbeWanted();
// The folder of the running program (no trailing "/"), empty when unknown.
std::string OwnFolder();
// "<own folder>/<name>" or "<own folder>/../share/tavlen/frontend/<name>" (installed), the first that
// holds `marker`; else the fallback (the source tree's folder).
std::string ResourceFolder(const std::string& name, const std::string& marker,
                           const std::string& fallback);
// $XDG_RUNTIME_DIR/tavlen/tavlendesk-probe (or the runtime folder's stand-in); empty when the
// runtime folder cannot be used.
std::string ProbeSocketPath();
// From now on this process's runtime folder is `folder` (the one a running daemon of its data
// folder recorded), for its own endpoints and its client as for the programs it starts (the
// daemon started again, the program itself at a restart): XDG_RUNTIME_DIR names its parent when
// it is "<dir>/tavlen"; for "<dir>/tavlen-run", the stand-in of a start without one,
// XDG_RUNTIME_DIR goes and XDG_STATE_HOME names <dir>.  Called before any thread of the host runs.
void TakeRuntimeFolder(const std::string& folder);
// Replaces the process with the program again, with the argument when it is not empty; returns
// only when that failed.  Only the arguments the program itself knows are passed.
void RestartProgram(const std::string& argument);

// SIGTERM and SIGINT as calls on a thread of our own.  The handler only writes the signal's
// number into a pipe; a watcher thread reads it and calls onSignal there, so no work is done in
// the handler.  One watch at a time in a process; the previous dispositions come back at Stop.
// Programs the host starts begin with the default dispositions (an exec resets handled signals).
class CEndSignalWatch {
 public:
  CEndSignalWatch() = default;
  ~CEndSignalWatch() { Stop(); }
  CEndSignalWatch(const CEndSignalWatch&) = delete;
  CEndSignalWatch& operator=(const CEndSignalWatch&) = delete;

  bool Start(std::function<void(int signo)> onSignal);
  void Stop();

 private:
  void Watch();

  int m_read = -1;
  int m_write = -1;
  std::function<void(int)> m_onSignal;
  std::thread m_watcher;
};

}  // namespace deskhost
