#pragma once
// What the updater does to the rest of the system: find and end running programs, start the
// installer, test for administrator rights, open a web page.  The program uses
// CUpdaterSystem; tests put a recording fake in its place so that nothing is ended or started.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/win_types.h"

namespace VurUrar {
namespace Update {

constexpr int kNotStarted = -1;

class IUpdaterSystem {
 public:
  virtual ~IUpdaterSystem() = default;
  // The id of the first running process whose executable name equals the name without regard
  // to case (a trailing ".exe" of the name is dropped, as program names are here); 0 when none.
  virtual DWORD FindProcess(const std::wstring& name) = 0;
  // Asks the process to end (SIGTERM), waits for it, then kills it; true when it has ended.
  virtual bool EndProcess(DWORD processId) = 0;
  // Runs a program with an argument vector and waits for it: its exit status, kNotStarted when
  // it did not start (or ended by a signal).
  virtual int Run(const std::vector<std::string>& argv) = 0;
  virtual bool IsUserAdmin() = 0;
  virtual bool OpenPage(const std::wstring& url) = 0;
};

class CUpdaterSystem : public IUpdaterSystem {
 public:
  explicit CUpdaterSystem(uint32_t waitMs) : m_waitMs(waitMs) {}
  DWORD FindProcess(const std::wstring& name) override;
  bool EndProcess(DWORD processId) override;
  int Run(const std::vector<std::string>& argv) override;
  bool IsUserAdmin() override;
  bool OpenPage(const std::wstring& url) override;

 private:
  uint32_t m_waitMs;
};

}  // namespace Update
}  // namespace VurUrar
