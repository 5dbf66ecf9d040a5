#pragma once
// The user of the graphical session and starting programs for that user or elevated.  The
// session's user is the owner of its runtime folder (/run/user/<uid>): $XDG_RUNTIME_DIR when
// it names one, else the one user other than root with a display: a "wayland-*" socket in the
// runtime folder or an X display socket (/tmp/.X11-unix/X<n>) of that user's own.  A login
// without a display (ssh) does not count; two users with displays are not guessed between.
// Every program is started with an argument vector, never through a shell.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/win_types.h"

namespace setup {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string runtimeFolder;
};

// False when no session user other than root can be found.
bool FindDesktopUser(DesktopUser* user);
// The folder that holds the sessions' runtime folders (tests point it elsewhere).
void SetRuntimeRootForTesting(const std::string& root);
// The folder of the X displays' sockets (tests point it elsewhere).
void SetX11SocketFolderForTesting(const std::string& folder);

// Starts a program: as the desktop user when this process is root and the session user is not
// (with that user's groups and an environment of its own: user, home, runtime folder and bus,
// displays, search path), else as this process's user; never with this process's descriptors
// above 2.  E_ACCESSDENIED, and nothing started, when this process is root and no single
// desktop user is found (a program meant for the user never runs as root), and when this
// process is an ordinary user and the session belongs to root (a program would get more rights
// than its starter).  wait: the result waits for the program's end (its exit status in
// *exitCode); root waits for another user's program at most the run limit, then ends it and
// answers HRESULT_FROM_WIN32(ERROR_TIMEOUT).
HRESULT RunAppAsUserInternal(const std::vector<std::string>& argv, bool wait = false,
                             int* exitCode = nullptr);
// The same as root for a desktop user the caller found once: what runs, and as whom, follows
// from that one answer, whatever sessions come or go meanwhile.
HRESULT RunAsDesktopUser(const DesktopUser& user, const std::vector<std::string>& argv,
                         bool wait = false, int* exitCode = nullptr);
// How long root waits for a program it started as another user (that user may stop it or keep
// it busy); tests shorten it.  Zero restores the default.
void SetRunLimitForTesting(std::chrono::milliseconds limit);

// Starts a program as this process's user / elevated through pkexec (argument vectors).
HRESULT RunProgram(const std::vector<std::string>& argv);
HRESULT RunElevated(const std::vector<std::string>& argv);

// Program starts, replaceable in tests: argv, and the user to switch to (null: none).
typedef std::function<HRESULT(const std::vector<std::string>& argv, const DesktopUser* as,
                              bool wait, int* exitCode)>
    Launcher;
void SetLauncherForTesting(Launcher launcher);
// The euid the helpers see (tests pretend to be root).
void SetEffectiveUidForTesting(long uid);  // -1 restores geteuid()
uid_t EffectiveUid();

}  // namespace setup
