#pragma once
// One file of the transfer list: what a sync-file-info notification (23212) says about a file
// or folder, plus the times the UI stamps on it.  The run's tables hold records by value; the
// finished list and the lists handed to the transfer list share unchanging copies (SyncItemRef),
// so a list update copies pointers rather than records.
//
//   SyncListItemInfo record = SyncListItemInfo::FromNotification(req, Tavkit::GetSystemTime());
//   table[record.Key()] = record;              // tables order by (name_hash, path_hash)
//
// The key is the one-at-a-time hash of the UTF-8 bytes of the name and of the folder, each byte
// taken as a signed char (so bytes from 0x80 add negative values).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "ipc/IpcStructs.h"

namespace VurUrar {
namespace GUI {

// Character codes of the record's letter fields.
namespace ItemType {
constexpr int kFolder = 'D';
constexpr int kFile = 'R';
}  // namespace ItemType
namespace ItemSource {
constexpr int kBaseline = 'B';
constexpr int kLocal = 'L';
constexpr int kCloud = 'R';
}  // namespace ItemSource
// state: 1 in progress, 2 completed, 3 paused, 4 failed.
namespace ItemState {
constexpr int kInProgress = 1;
constexpr int kCompleted = 2;
constexpr int kPaused = 3;
constexpr int kFailed = 4;
}  // namespace ItemState
// kind: where the UI filed the record.
namespace ItemKind {
constexpr int kWaiting = 1;
constexpr int kRunning = 2;
constexpr int kCompleted = 3;
constexpr int kFailed = 4;
}  // namespace ItemKind

typedef std::pair<uint32_t, uint32_t> SyncItemKey;

struct TAVLEN_FRONTEND_EXPORT SyncListItemInfo {
  int32_t index = -1;
  // The stamp of the record's last change, unique in the process (0: never stamped).  Whoever
  // changes a record inside the run's tables calls Touch(): the list update copies a record
  // again only when its stamp moved (unstamped records are compared field by field).
  uint64_t revision = 0;
  uint32_t name_hash = 0;
  uint32_t path_hash = 0;
  std::string file_name;
  std::string file_path;  // ends with a separator: file_path + file_name is the full path
  int32_t type = 0;
  int32_t source = 0;
  int32_t operation = 0;
  int32_t state = 0;
  int32_t error_code = 0;
  std::string error_message;
  int64_t curr = 0;
  int64_t total = 0;
  int64_t speed = 0;
  std::string desc;
  int64_t queue_time = 0;
  int64_t status_time = 0;
  int32_t kind = 0;
  int64_t postpone_time = 0;
  int64_t update_time = 0;

  SyncItemKey Key() const { return SyncItemKey(name_hash, path_hash); }
  // Recomputes the key from the name and the folder.
  void UpdateKey();
  // The full local path as wide text.
  std::wstring FullPath() const;
  // Every field but the list place (index) and the stamp equal.
  bool SameAs(const SyncListItemInfo& other) const;
  // Gives the record a new stamp.
  void Touch();

  // The record of a file event, built at `now` (milliseconds since 1970).
  static SyncListItemInfo FromNotification(const ipc::CNotifySyncFileInfoReq& req, int64_t now);
  // The one-at-a-time hash of the bytes, each sign-extended; 0 for no bytes.
  static uint32_t KeyHash(const std::string& bytes);
};

typedef std::map<SyncItemKey, SyncListItemInfo> SyncItemTable;
// A shared record nobody changes any more; a change makes a new copy.
typedef std::shared_ptr<const SyncListItemInfo> SyncItemRef;
typedef std::vector<SyncItemRef> SyncItemRefList;

inline SyncItemRef ShareRecord(const SyncListItemInfo& record) {
  return std::make_shared<const SyncListItemInfo>(record);
}

}  // namespace GUI
}  // namespace VurUrar
