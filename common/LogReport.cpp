#include "common/LogReport.h"

#include "common/LogTaskInternal.h"

uint32_t TavLogReportMgr::s_dwAdd = 0;
uint32_t TavLogReportMgr::s_dwPost = 0;
uint32_t TavLogReportMgr::s_dwRun = 0;

TavLogReportMgr::TavLogReportMgr() = default;

TavLogReportMgr::~TavLogReportMgr() { report_loop_watch_.disconnect(); }

void TavLogReportMgr::SetReportLoop(VurUrar::CMessageLoop* loop) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (loop == report_loop_) return;
  report_loop_watch_.disconnect();
  report_loop_ = loop;
  // A report loop that goes away is forgotten, so that no batch is posted to it afterwards.
  if (loop) {
    report_loop_watch_ = VurUrar::loglink::WatchLoopDestroy(loop, [this, loop] {
      std::lock_guard<std::recursive_mutex> g2(lock_);
      if (report_loop_ == loop) report_loop_ = nullptr;
    });
  }
}

void TavLogReportMgr::AddLog(const tagLogObjEx& record) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  ++s_dwAdd;
  if (!batch_) {
    batch_ = std::make_shared<Batch>();
    batch_->reserve(kBatchSize);
  }
  batch_->push_back(record);
  TryReportLocked(0);
}

void TavLogReportMgr::TryReport(uint32_t force) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  TryReportLocked(force);
}

size_t TavLogReportMgr::PendingCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return batch_ ? batch_->size() : 0;
}

void TavLogReportMgr::TryReportLocked(uint32_t force) {
  if (!batch_ || batch_->empty()) return;
  if (batch_->size() < kBatchSize && force == 0) return;
  ++s_dwPost;
  std::shared_ptr<Batch> batch = std::move(batch_);
  batch_.reset();
  VurUrar::CDiskLog::LogThreadSafe(L"src\\TavLogReportMgr", 94, L"TavLogReportMgr::TryReport", 3,
                                   L"TavLogReportMgr", L"s_dwAdd = %u,s_dwPost = %u,s_dwRun=%u",
                                   s_dwAdd, s_dwPost, s_dwRun);
  if (report_loop_) {
    VurUrar::loglink::PostTask(report_loop_,
                               VurUrar::loglink::MakeClosureTask([batch] { ReportBatch(batch); }));
  }
}

void TavLogReportMgr::ReportBatch(std::shared_ptr<Batch> batch) { (void)batch; }
