#pragma once
// The controller's one OS-facing file: how the controller of a main job learns that the job is
// gone, whatever took it away.
//
//   const pid_t parent = ctlos::Parent();       // first thing in main
//   ...                                         // SIGHUP blocked before any thread exists
//   ctlos::HangUpWhenParentEnds(parent);        // a job's controller only
//   ...
//   if (ctlos::TakeHangUp()) ...                // between steps; a watch waits for it
//
// Every way a job goes reaches its controller as one SIGHUP:
// - its terminal closed: the kernel hangs up the terminal's foreground process group;
// - its script ended without ending the controller (SIGKILL skips the script's traps): the
//   parent's end is signalled to the controller with SIGHUP, and a parent gone before that was
//   armed is seen by its process id;
// - a write to its output failed because nobody can read it any more (EIO from a closed
//   terminal, also one whose hang-up went elsewhere, EPIPE from a pipe whose reader is gone):
//   HangUpIfOutputGone.
// A controller that blocks SIGHUP takes it as it likes; one that does not simply ends with it.
#include <sys/types.h>

namespace ctlos {

// The process that started this one, as it is now.
pid_t Parent();

// From now on the end of the parent seen at start hangs this process up; when that parent has
// already gone, the hang-up is raised at once.  False, with errno set, when the parent's end
// cannot be signalled.
bool HangUpWhenParentEnds(pid_t parentAtStart);

// After a write to standard output or error failed with `error`: when it says that nobody can
// read the output any more, this process is hung up.  True when it was.
bool HangUpIfOutputGone(int error);

// Takes a hang-up that waits (SIGHUP blocked and pending) without waiting for one; true when
// there was one.
bool TakeHangUp();

}  // namespace ctlos
