#pragma once
// One file of the transfer list: what a sync-file-info notification (23212) says about a file
// or folder, plus the times the UI stamps on it.  The run's tables, the finished list and the
// lists handed to the transfer list all hold shared, unchanging copies (SyncItemRef): a record is
// copied once, when its file event is filed, and a list update copies pointers.
//
//   SyncListItemInfo record = SyncListItemInfo::FromNotification(req, Tavkit::GetSystemTime());
//   table.emplace(record.Key(), record);       // tables order by (name_hash, path_hash)
//   table[record.Key()].curr = 10;             // a change: a new copy while a list shows the old
//
// The key is the one-at-a-time hash of the UTF-8 bytes of the name and of the folder, each byte
// taken as a signed char (so bytes from 0x80 add negative values).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // The stamp of the record's last change, unique in the process (0: never stamped).  A table
  // stamps every record it hands out for a change.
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
  // Gives the record a new stamp.
  void Touch();

  // The record of a file event, built at `now` (milliseconds since 1970).
  static SyncListItemInfo FromNotification(const ipc::CNotifySyncFileInfoReq& req, int64_t now);
  // The one-at-a-time hash of the bytes, each sign-extended; 0 for no bytes.
  static uint32_t KeyHash(const std::string& bytes);
};

// A shared record nobody changes any more; a change makes a new copy.
typedef std::shared_ptr<const SyncListItemInfo> SyncItemRef;
typedef std::vector<SyncItemRef> SyncItemRefList;

inline SyncItemRef ShareRecord(const SyncListItemInfo& record) {
  return std::make_shared<const SyncListItemInfo>(record);
}

// A table of the run: records by key, each held as a shared record made when it enters the
// table.  A change goes through operator[] or Edit: the table changes its own record in place
// while nobody else holds it, and otherwise puts a changed copy in its place, so a record once
// handed out never changes.  The table notes every key it inserted, changed or erased since the
// last TakeChanges(), which is what the list update works from.
class TAVLEN_FRONTEND_EXPORT SyncItemTable {
  typedef std::map<SyncItemKey, SyncItemRef> Map;

 public:
  // Iterates (key, record) pairs in key order; ref() is the shared record.
  class const_iterator {
   public:
    typedef std::pair<const SyncItemKey&, const SyncListItemInfo&> value_type;
    const_iterator() = default;
    explicit const_iterator(Map::const_iterator it) : m_it(it) {}
    const value_type& operator*() const {
      m_value.emplace(m_it->first, *m_it->second);
      return *m_value;
    }
    const value_type* operator->() const { return &**this; }
    const_iterator& operator++() {
      ++m_it;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return m_it == o.m_it; }
    bool operator!=(const const_iterator& o) const { return m_it != o.m_it; }
    const SyncItemRef& ref() const { return m_it->second; }

   private:
    Map::const_iterator m_it;
    mutable std::optional<value_type> m_value;
  };
  typedef const_iterator iterator;

  const_iterator begin() const { return const_iterator(m_map.begin()); }
  const_iterator end() const { return const_iterator(m_map.end()); }
  const_iterator find(const SyncItemKey& key) const { return const_iterator(m_map.find(key)); }
  size_t size() const { return m_map.size(); }
  bool empty() const { return m_map.empty(); }
  size_t count(const SyncItemKey& key) const { return m_map.count(key); }
  // The shared record of a key (null when there is none).
  SyncItemRef Ref(const SyncItemKey& key) const;

  // Shares the record unless the key is there already (as std::map::emplace).
  std::pair<const_iterator, bool> emplace(const SyncItemKey& key, const SyncListItemInfo& record);
  size_t erase(const SyncItemKey& key);
  void clear();
  // Exchanges the contents and change logs of two tables (no entry is touched).
  void swap(SyncItemTable& other) noexcept {
    m_map.swap(other.m_map);
    m_changed.swap(other.m_changed);
  }
  // Lets go of at most `budget` entries (the change log's first, then the records'), noting
  // nothing; how many went.  A table taken out of use is emptied by pieces this way.
  size_t ReleaseSome(size_t budget);
  // The record of the key to change (an empty one is added when there is none); stamped.
  SyncListItemInfo& operator[](const SyncItemKey& key);
  // The record of the key to change, null when there is none; stamped.
  SyncListItemInfo* Edit(const SyncItemKey& key);
  // Every record, each to change in turn.
  template <typename Fn>
  void EditAll(Fn fn) {
    for (auto& e : m_map) fn(*Writable(e.first, e.second));
  }

  // The keys inserted, changed or erased since the last call, in key order.
  std::set<SyncItemKey> TakeChanges() {
    std::set<SyncItemKey> taken;
    taken.swap(m_changed);
    return taken;
  }
  bool HasChanges() const { return !m_changed.empty(); }

 private:
  SyncListItemInfo* Writable(const SyncItemKey& key, SyncItemRef& slot);

  Map m_map;
  std::set<SyncItemKey> m_changed;
};

}  // namespace GUI
}  // namespace VurUrar
