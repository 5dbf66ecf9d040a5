#pragma once
// Processes: the process list from /proc, process handles over pidfds (waitable: signalled when
// the process has ended), termination, image paths, and starting programs with posix_spawn and
// an argument vector (never through a shell).
//
// Program names drop ".exe": a snapshot entry's szExeFile is the file name of the process's
// executable.
#include <string>
#include <vector>

#include "platform/win/kernel_object.h"

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x1FFFFF;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[260];
};

DWORD GetCurrentProcessId();
// The path of the module's file, UTF-8: the program for a null module, else the shared object
// that holds the given address.  The length written without the NUL; the size when the path was
// cut to fit (ERROR_INSUFFICIENT_BUFFER); 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size);
// Null with ERROR_INVALID_PARAMETER when there is no such process.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// Kills the process; a process started by this one then reports exitCode as its exit code.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while it runs.  A process started by this one gives its exit status (128 + the
// signal number when a signal ended it); of another process the code is not known (0).
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
DWORD GetProcessId(HANDLE process);
// The full path of the process's executable; size: in, capacity in characters with the NUL;
// out, the length without it.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, wchar_t* name, DWORD* size);

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

namespace winplat {

// Starts argv[0] (a path, or a name looked up in PATH when it has no '/') with the argument
// vector; the working folder when not empty.  The result is the process handle, or null with
// the last error set.  The caller closes the handle; a process whose handle was closed while it
// ran is reaped when it ends (by a thread of the process layer that waits only for such
// children), so no ended child stays behind as a zombie.
HANDLE SpawnProcess(const std::vector<std::string>& argv,
                    const std::string& workingDir = std::string());
// Starts a background program detached from the caller, as a program started without a
// console: a session of its own (a Ctrl-C or hang-up of the caller's terminal never reaches
// it), input from /dev/null, output and errors appended to outputFile (opened here as
// OpenOutputFile does: something other than a regular file there is refused with
// ERROR_NOT_SUPPORTED, never waited on; /dev/null when empty), the default signal mask and
// dispositions.  Result as SpawnProcess.
HANDLE SpawnDetached(const std::vector<std::string>& argv, const std::string& outputFile);
// Opens the file a program's output is appended to, made 0600 when missing, without ever
// waiting: a FIFO (which would block an open for writing until someone reads it), a folder, a
// device, a socket or a symbolic link (never followed, even to a name that does not exist) there
// is refused, with *kind naming it ("a FIFO", ...), as is a file that turns into one while it is
// opened.  The descriptor (close-on-exec, blocking), or -1: with
// *kind set for what stands there, else with errno set and *kind null.
int OpenOutputFile(const std::string& path, const char** kind);
// The same detachment for a child made with fork (one that must change its user before it
// runs its program), called in the child: a session of its own, input from /dev/null, output
// to `out` and errors to `err` (-1: /dev/null), the default signal mask and dispositions.
// Only async-signal-safe calls.  False with errno set when a step failed.
bool DetachForkedChild(int out, int err);

// Children started before the process replaced its program (exec) are its children still, but
// the new program knows none of them: each is reaped when it ends, as a child whose handle was
// closed.  A program that starts itself again calls this once at its start, before it starts
// anything of its own.
void AdoptChildrenOfFormerProgram();

// Splits a Win32 command line into arguments by the Win32 rules (blanks separate, double
// quotes group, backslashes escape quotes only).
std::vector<std::wstring> CommandLineToArgs(const std::wstring& commandLine);

// The executable path of a process ("" when it cannot be read).
std::string ProcessImagePath(DWORD processId);

}  // namespace winplat
