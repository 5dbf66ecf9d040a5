#pragma once
// The sync history as the UI reads it: the engine's document ".kalder/<uin>/.kalder/synchist.db"
// of the sync folder (a JSON array of records, newest first), read into ordered records, made
// into list rows with their action word and icon, grouped by sync run and flattened into the
// rows the history list draws.
//
//   std::set<SyncHistoryRecord, SyncHistoryRecordLess> records;
//   ReadSyncHistory(folder, records, kMaxHistoryRecords);
//   for (auto& r : records) { model.AddRunId(r.syncId); model.AddRow(r.syncId, SyncHistoryRow::FromRecord(r)); }
//   const std::vector<SyncHistoryRow>& rows = model.BuildRows();
//
// Numbers may be JSON numbers or strings of digits; a missing key or a value that is not an
// integer of the field's width gives the field's default.  The engine writes the document's
// text one byte per character for U+0020..U+00FF (so "données" holds the single byte 0xE9, not
// UTF-8) and \u escapes for the rest; the reader takes each byte of 0x80..0xFF as that
// character and decodes the escapes (surrogate pairs included).  The document is read only up
// to a size bound, so a damaged or huge file costs a bounded read and shows as an empty history.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"

namespace HistoryPatch {

constexpr size_t kMaxHistoryRecords = 10000;
// Larger documents are not read (10,000 records take a few megabytes).
constexpr uint64_t kMaxHistoryFileBytes = 256ull << 20;

struct SyncHistoryRecord {
  int64_t syncId = 0;
  int64_t syncTime = 0;
  int32_t from = 0;  // 'L' local, 'R' cloud
  int32_t op = 0;    // '+', '-', '=', '~', ...
  std::wstring path;
  std::wstring path2nd;
  int32_t type = '?';  // 'D' folder
  int64_t size = 0;
  int64_t patchedTime = 0;
  int32_t errCode = 0;
  std::wstring errMsg;
};

struct TAVLEN_FRONTEND_EXPORT SyncHistoryRecordLess {
  bool operator()(const SyncHistoryRecord& a, const SyncHistoryRecord& b) const;
};
typedef std::set<SyncHistoryRecord, SyncHistoryRecordLess> SyncHistoryRecordSet;

enum HistoryActionKind {
  ActionSync = 0,
  ActionUpload = 1,
  ActionDownload = 2,
  ActionMove = 3,
  ActionDelete = 4,
  ActionRename = 5,
};
TAVLEN_FRONTEND_EXPORT const wchar_t* ActionWord(HistoryActionKind action);

enum HistoryFilterMode { FilterErrorsOnly = 0, FilterAll = 2 };

struct TAVLEN_FRONTEND_EXPORT SyncHistoryRow {
  uint64_t pathKey = 0;
  int32_t isFileRow = 0;
  std::wstring path;
  std::wstring path2nd;
  std::wstring name;
  HistoryActionKind action = ActionSync;
  int32_t type = 0;
  int32_t errCode = 0;
  std::wstring errMsg;
  std::wstring icon;
  int64_t syncTime = 0;
  int64_t patchedTime = 0;
  int64_t size = 0;
  int64_t syncId = 0;

  static SyncHistoryRow FromRecord(const SyncHistoryRecord& record);
  static SyncHistoryRow MakeHeader(int64_t time);
};

class TAVLEN_FRONTEND_EXPORT CSyncHistoryModel {
 public:
  void AddRunId(int64_t syncId) { m_runIds.insert(syncId); }
  // Keeps, per run and path key, the row with the latest patched time.
  void AddRow(int64_t syncId, const SyncHistoryRow& row);
  const std::vector<SyncHistoryRow>& BuildRows();
  void Clear();
  std::vector<SyncHistoryRow>& Rows() { return m_rows; }
  void SetFilterMode(HistoryFilterMode mode) { m_filter = mode; }
  HistoryFilterMode GetFilterMode() const { return m_filter; }
  uint32_t GetHighlightCount() const { return m_highlight; }

 private:
  struct Counters {
    uint64_t errors = 0;
    uint32_t total = 0;
  };
  std::set<int64_t> m_runIds;
  std::map<int64_t, std::map<uint64_t, SyncHistoryRow>> m_runRows;
  std::map<int64_t, Counters> m_counters;
  std::vector<SyncHistoryRow> m_rows;
  HistoryFilterMode m_filter = FilterAll;
  uint32_t m_highlight = 0;
};

// folder + "/.kalder/synchist.db".
TAVLEN_FRONTEND_EXPORT bool ReadSyncHistory(const std::wstring& folder,
                                            SyncHistoryRecordSet& records, size_t maxCount);
TAVLEN_FRONTEND_EXPORT bool LoadSyncHistoryFile(const std::wstring& file,
                                                SyncHistoryRecordSet& records, size_t maxCount);
// The folder of the account's document: "<sync folder>/.kalder/<uin>".
TAVLEN_FRONTEND_EXPORT std::wstring HistoryFolderOf(const std::wstring& syncFolder, uint64_t uin);

TAVLEN_FRONTEND_EXPORT std::wstring GetPathFileName(const std::wstring& path);
TAVLEN_FRONTEND_EXPORT std::wstring GetPathParent(const std::wstring& path);
TAVLEN_FRONTEND_EXPORT std::wstring GetListIconPath(const std::wstring& name, bool isFolder);
// The one-at-a-time key of a path's UTF-8 bytes, twice (high and low 32 bits).
TAVLEN_FRONTEND_EXPORT uint64_t PathKeyOf(const std::wstring& path);

}  // namespace HistoryPatch
