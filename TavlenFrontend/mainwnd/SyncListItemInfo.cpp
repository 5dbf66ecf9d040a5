/*
 * Builds transfer-list records from sync notifications and keeps them in a keyed table that shares
 * them by pointer. A notification becomes a record with its key and stamp set, and emplace copies
 * it into the table. Later changes meet in Writable, which copies the record if someone else holds
 * it, logs its key and stamps it. Inserts, erases and clear log their keys too, so TakeChanges can
 * tell a list update what to look at.
 */
#include "TavlenFrontend/mainwnd/SyncListItemInfo.h"

#include <atomic>

#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

namespace {
const char kRunningDesc[] = "running";
}  // namespace

uint32_t SyncListItemInfo::KeyHash(const std::string& bytes) {
  uint32_t h = 0;
  for (char c : bytes) {
    // Byte 0xE4 is -28 as a signed char and adds 0xFFFFFFE4; the sum wraps modulo 2^32.
    h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    h += h << 10;
    h ^= h >> 6;
  }
  if (bytes.empty()) return 0;
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

void SyncListItemInfo::UpdateKey() {
  name_hash = KeyHash(file_name);
  path_hash = KeyHash(file_path);
}

std::wstring SyncListItemInfo::FullPath() const {
  return Util::Convert::Utf8ToWS(file_path + file_name).Std();
}

void SyncListItemInfo::Touch() {
  static std::atomic<uint64_t> stamps{0};
  // fetch_add returns the old count, so the first stamp is 1 and 0 stays free for a record never
  // stamped.
  revision = stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

SyncListItemInfo SyncListItemInfo::FromNotification(const ipc::CNotifySyncFileInfoReq& req,
                                                    int64_t now) {
  SyncListItemInfo r;
  r.file_name = req.file_name;
  r.file_path = req.file_path;
  r.type = req.type;
  r.source = req.source;
  r.operation = req.operation;
  r.state = req.state;
  r.error_code = req.error_code;
  r.error_message = req.error_message;
  r.curr = req.sync_progress_info.curr;
  r.total = req.sync_progress_info.total;
  r.speed = req.sync_progress_info.speed;
  r.desc = req.sync_progress_info.desc;
  r.update_time = now;
  r.kind = r.desc == kRunningDesc ? ItemKind::kRunning : ItemKind::kWaiting;
  r.UpdateKey();
  r.Touch();
  return r;
}

// ---- the table ------------------------------------------------------------------------------
// Every record in a table is made here, as a changeable object: a record nobody else holds may
// be changed in place.

SyncItemRef SyncItemTable::Ref(const SyncItemKey& key) const {
  auto it = m_map.find(key);
  return it == m_map.end() ? nullptr : it->second;
}

std::pair<SyncItemTable::const_iterator, bool> SyncItemTable::emplace(
    const SyncItemKey& key, const SyncListItemInfo& record) {
  auto it = m_map.lower_bound(key);
  if (it != m_map.end() && it->first == key) return {const_iterator(it), false};
  it = m_map.emplace_hint(it, key, std::make_shared<SyncListItemInfo>(record));
  m_changed.insert(key);
  return {const_iterator(it), true};
}

size_t SyncItemTable::erase(const SyncItemKey& key) {
  const size_t n = m_map.erase(key);
  if (n) m_changed.insert(key);
  return n;
}

void SyncItemTable::clear() {
  for (const auto& e : m_map) m_changed.insert(m_changed.end(), e.first);
  m_map.clear();
}

size_t SyncItemTable::ReleaseSome(size_t budget) {
  size_t gone = 0;
  // With 3 logged keys, 10 records and a budget of 5, this drops 3 keys and 2 records; a result
  // below the budget means both are empty.
  while (gone < budget && !m_changed.empty()) {
    m_changed.erase(m_changed.begin());
    ++gone;
  }
  while (gone < budget && !m_map.empty()) {
    m_map.erase(m_map.begin());
    ++gone;
  }
  return gone;
}

SyncListItemInfo& SyncItemTable::operator[](const SyncItemKey& key) {
  auto it = m_map.lower_bound(key);
  // A record added here has zero hashes, so the caller must fill in the names and call UpdateKey
  // for Key() to match.
  if (it == m_map.end() || it->first != key)
    it = m_map.emplace_hint(it, key, std::make_shared<SyncListItemInfo>());
  return *Writable(key, it->second);
}

SyncListItemInfo* SyncItemTable::Edit(const SyncItemKey& key) {
  auto it = m_map.find(key);
  return it == m_map.end() ? nullptr : Writable(key, it->second);
}

// The caller must finish its change before the record is handed out by Ref; a kept pointer would
// alter a record that others then share.
SyncListItemInfo* SyncItemTable::Writable(const SyncItemKey& key, SyncItemRef& slot) {
  // Held elsewhere too (a list shows it): the change goes to a copy.
  if (slot.use_count() != 1) slot = std::make_shared<SyncListItemInfo>(*slot);
  m_changed.insert(key);
  auto* record = const_cast<SyncListItemInfo*>(slot.get());
  record->Touch();
  return record;
}

}  // namespace GUI
}  // namespace VurUrar
