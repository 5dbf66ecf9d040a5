#pragma once
// The configuration centre: the process-wide holder of the signed-in account's state.  A
// process has at most one instance, created at sign-in and reached through GetSingletonPtr
// (null before the first sign-in).  The command framework reads the command start delay: the
// delay after which a command's delayed progress notification is raised.
#include <cstdint>

#include "common/Singleton.h"
#include "common/shared_export.h"

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CConfigCenter : public Singleton<CConfigCenter> {
 public:
  static constexpr uint32_t kDefaultCommandStartDelay = 3000;

  CConfigCenter();
  virtual ~CConfigCenter();
  CConfigCenter(const CConfigCenter&) = delete;
  CConfigCenter& operator=(const CConfigCenter&) = delete;

  // Milliseconds; written at construction and by every reset of the account state.
  uint32_t m_dwCommandStartDelay = kDefaultCommandStartDelay;

 protected:
  // Restores the account state's defaults.
  void ResetConfig();
};

}  // namespace VurUrar
