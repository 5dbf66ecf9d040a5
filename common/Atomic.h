#pragma once
// Mix-ins for atomics (the steps a command runs) that can be cancelled or paused.  A command
// finds them on its current atomic by dynamic_cast.
#include <boost/signals2/signal.hpp>

#include "common/Executable.h"
#include "common/shared_export.h"

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CCancelableAtomic {
 public:
  virtual void Cancel() { m_cancel = 1; }
  int IsCancel() const { return m_cancel; }

 protected:
  virtual ~CCancelableAtomic() = default;
  int m_cancel = 0;
};

// A derived atomic overrides Pause and Resume and raises its pause signal once it has paused.
class TAVLEN_SHARED_EXPORT CPauseableAtomic {
 public:
  virtual void Pause() { m_paused = 1; }
  virtual void Resume() { m_paused = 0; }
  boost::signals2::connection SubscribeOnPause(const CDiskExecutable::Slot& slot, int group) {
    return m_pauseSignal.connect(group, slot, boost::signals2::at_back);
  }
  int IsPausedFlag() const { return m_paused; }

 protected:
  virtual ~CPauseableAtomic() = default;
  CExecutableEvent m_pauseSignal;
  int m_paused = 0;
};

}  // namespace VurUrar
