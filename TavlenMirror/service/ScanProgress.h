#pragma once
// The progress bar of the phase before transfers: the engine's initialisation fills its lower
// half (progress type 0), the scan of both sides its upper half (type 1 while a side is still
// being counted, type 2 while comparing).
//
// CCompareProgressStrategy follows the slower side and never goes back until Reset:
//   value = max(previous, 0.5 + 0.5 * min(local done/total, cloud done/total))
// CFrequentLocalProgressControl lets about two values a second through: a value passes when it
// jumps by more than 0.5, when it is the first above 0.98 after one that was not, or when 500 ms
// have passed since the last one that passed; the clock is monotonic milliseconds.  A nearly
// done value held back is sent when the scan completes (CTavlenMirror::onScanComplete), so the
// scan's last value still reaches the UI without one notification per entry scanned after 0.98.
#include <cstdint>
#include <functional>

#include "kalderCore/public/common/Differ.h"

namespace VurUrar {

class IScanUpdateStrategy {
 public:
  virtual ~IScanUpdateStrategy() = default;
  virtual double UpdateProgress(const kalder::_diff_status& status, bool local) = 0;
  virtual void Reset() = 0;
};

class CCompareProgressStrategy : public IScanUpdateStrategy {
 public:
  double UpdateProgress(const kalder::_diff_status& status, bool local) override;
  void Reset() override;

 private:
  double m_localRatio = 0.0;
  double m_remoteRatio = 0.0;
  double m_progress = 0.0;
};

class IFrequentControl {
 public:
  virtual ~IFrequentControl() = default;
  // True: do not send this value.
  virtual bool ShouldSkip(double progress) = 0;
  // Values above this are nearly done: the last one held back is sent when the scan completes.
  static constexpr double kNearlyDone = 0.98;
};

class CFrequentLocalProgressControl : public IFrequentControl {
 public:
  static constexpr int64_t kWindowMs = 500;
  explicit CFrequentLocalProgressControl(std::function<int64_t()> clock)
      : m_clock(std::move(clock)) {}
  bool ShouldSkip(double progress) override;

 private:
  std::function<int64_t()> m_clock;
  int64_t m_lastTick = 0;
  double m_lastProgress = 0.0;
};

}  // namespace VurUrar
