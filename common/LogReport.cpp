#include "common/LogReport.h"

#include "common/LogTaskInternal.h"

uint32_t TavLogReportMgr::s_dwAdd = 0;
uint32_t TavLogReportMgr::s_dwPost = 0;
uint32_t TavLogReportMgr::s_dwRun = 0;

// Batches that were reported come back here once the report is done with them, so that the
// next batches reuse their records' storage instead of allocating it entry by entry.  Memory of
// the records is let go on a logging thread: a thread that frees what another allocated
// competes with it for the allocator's lock.
struct TavLogReportMgr::Spares {
  // Batches beyond this many (about 20 KiB each with messages of usual length) are let go, a
  // few each time a batch is taken ...
  static constexpr size_t kKept = 64;
  static constexpr size_t kLetGoPerTake = 4;
  // ... and a text that grew beyond this many characters is let go when its batch comes back.
  static constexpr size_t kTextKept = 256;

  std::mutex lock;
  std::vector<std::unique_ptr<Batch>> batches;

  // When the batch's last holder lets go of it.
  void Return(Batch* batch) {
    std::unique_ptr<Batch> b(batch);
    if (b->size() != kBatchSize) return;
    for (tagLogObjEx& r : *b)
      for (std::wstring* text : {&r.message, &r.module, &r.file, &r.function})
        if (text->capacity() > kTextKept) std::wstring().swap(*text);
    std::lock_guard<std::mutex> g(lock);
    batches.push_back(std::move(b));
  }
  // On a logging thread: a batch to reuse, or null.
  std::unique_ptr<Batch> Take() {
    std::unique_ptr<Batch> b;
    std::unique_ptr<Batch> let_go[kLetGoPerTake];  // freed on return, outside the lock
    std::lock_guard<std::mutex> g(lock);
    if (!batches.empty()) {
      b = std::move(batches.back());
      batches.pop_back();
    }
    for (size_t i = 0; i < kLetGoPerTake && batches.size() > kKept; ++i) {
      let_go[i] = std::move(batches.back());
      batches.pop_back();
    }
    return b;
  }
};

TavLogReportMgr::TavLogReportMgr() : spares_(std::make_shared<Spares>()) {}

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

std::shared_ptr<TavLogReportMgr::Batch> TavLogReportMgr::NewBatch() {
  std::unique_ptr<Batch> b = spares_->Take();
  if (!b) {
    b = std::make_unique<Batch>();
    b->reserve(kBatchSize);
  }
  std::shared_ptr<Spares> spares = spares_;
  return std::shared_ptr<Batch>(b.release(), [spares](Batch* done) { spares->Return(done); });
}

tagLogObjEx& TavLogReportMgr::OpenSlot() {
  ++s_dwAdd;
  if (!batch_) {
    batch_ = NewBatch();
    count_ = 0;
  }
  // A reused batch already holds a record here, whose strings keep their storage.
  if (count_ == batch_->size()) batch_->emplace_back();
  return (*batch_)[count_++];
}

void TavLogReportMgr::AddLog(const tagLogObjEx& record) {
  AddLogWith([&record](tagLogObjEx& slot) { slot = record; });
}

void TavLogReportMgr::TryReport(uint32_t force) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  TryReportLocked(force);
}

size_t TavLogReportMgr::PendingCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return batch_ ? count_ : 0;
}

void TavLogReportMgr::TryReportLocked(uint32_t force) {
  if (!batch_ || count_ == 0) return;
  if (count_ < kBatchSize && force == 0) return;
  ++s_dwPost;
  std::shared_ptr<Batch> batch = std::move(batch_);
  batch_.reset();
  batch->resize(count_);  // a reused batch may hold further, older records
  count_ = 0;
  VurUrar::CDiskLog::LogThreadSafe(L"src\\TavLogReportMgr", 94, L"TavLogReportMgr::TryReport", 3,
                                   L"TavLogReportMgr", L"s_dwAdd = %u,s_dwPost = %u,s_dwRun=%u",
                                   s_dwAdd, s_dwPost, s_dwRun);
  // The report handler forwards batches nowhere, so no task is posted for it: one would wake
  // the report loop (the daemon's main loop) every kBatchSize entries for nothing.  The batch
  // goes back to the spares here, on the logging thread.
  ReportBatch(std::move(batch));
}

void TavLogReportMgr::ReportBatch(std::shared_ptr<Batch> batch) { (void)batch; }
