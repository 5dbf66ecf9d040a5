#pragma once
// The controller's one OS-facing file: how the controller of a main job learns that the job is
// gone, whatever took it away.
//
//   const pid_t parent = ctlos::Parent();       // first thing in main
//   ...                                         // before any thread exists:
//   ctlos::WatchForJobsEnd(ctlos::JobsParent(parent));  // a job's controller only
//   ...
//   if (ctlos::TakeJobsEnd()) ...               // between steps; a watch waits for
//                                               // ctlos::AddJobsEndSignals' signals
//
// Every way a job goes reaches its controller as a signal that it blocks and takes:
// - its terminal hung up: SIGHUP, from the kernel to the terminal's foreground process group,
//   from the user's shell to its jobs, or from the job's script, which the hang-up reached as the
//   terminal's session leader.  A job started with SIGHUP ignored (nohup) is kept on purpose: a
//   hang-up is then no end of it, and stays ignored;
// - its script ended without ending the controller (SIGKILL skips the script's traps): the
//   parent's end is signalled with a signal of its own, which an ignored SIGHUP does not hold
//   back, and a parent gone before that was armed is seen by its process id;
// - a write to its output failed because nobody can read it any more (EIO from a closed
//   terminal, also one whose hang-up went elsewhere, EPIPE from a pipe whose reader is gone):
//   HangUpIfOutputGone raises the parent's signal (and hangs up a plain watch).  A file
//   (nohup's) never fails so.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <vector>

namespace ctlos {

// The process that started this one, as it is now.
pid_t Parent();

// The job whose end a job's controller watches for: the script named by TAVLEN_JOB_SCRIPT (its
// pid, which the script puts there as it starts the controller, so that a script that ended
// before this process could look is still known as gone), else `parentAtStart`.  The variable is
// taken out of the environment, so that nothing this process starts reads it.
pid_t JobsParent(pid_t parentAtStart);

// Blocks the signals that say the job has gone (SIGHUP only when it was not ignored at start),
// and from now on the end of the parent seen at start signals this process; when that parent has
// already gone, the signal is raised at once.  False, with errno set, when the parent's end
// cannot be signalled.
bool WatchForJobsEnd(pid_t parentAtStart);

// Adds to `set` the signals that WatchForJobsEnd blocked; IsJobsEnd tells one of them.
void AddJobsEndSignals(sigset_t* set);
bool IsJobsEnd(int signal);

// After a write to standard output or error failed with `error`: when it says that nobody can
// read the output any more, a job's controller takes its job as gone, and any other controller
// is hung up.  True when one of them was.
bool HangUpIfOutputGone(int error);

// Takes a signal of the job's end that waits (blocked and pending) without waiting for one;
// true when there was one.
bool TakeJobsEnd();

// After a Ctrl-C that a job's controller took, waits up to `wait` for what follows it in the job:
// the script's SIGTERM (the script took the Ctrl-C too, hands it on, and quits the daemon as it
// ends) or the job's end (the Ctrl-C ended the script before it could hand it on).  True for the
// job's end, which is then taken.
bool JobEndsAfterInterrupt(std::chrono::milliseconds wait);

// Ends the programs this process started that still run (a daemon it launched that had not
// answered when the job was stopped): each is sent SIGTERM, which a daemon takes as a quit at any
// point of its start, and is waited for until `wait` has passed.  The pids of those that still
// run then.
std::vector<pid_t> EndStartedPrograms(std::chrono::milliseconds wait);

// Ctrl-C and SIGTERM held for the taking from the first thing a chain with a watch does, so
// that one that comes during any wait of its start is seen (a job's controller starts with them
// ignored, as a shell starts its background commands: held blocked, they still wait to be
// taken).
void HoldInterrupts();
// Whether something that ends this controller's work waits to be taken: the job's end (a job's
// controller), or Ctrl-C or SIGTERM once held.  Takes nothing.
bool EndPending();
// Takes a held Ctrl-C or SIGTERM without waiting; the signal, or 0.
int TakeInterrupt();

}  // namespace ctlos
