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
  revision = stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool SyncListItemInfo::SameAs(const SyncListItemInfo& o) const {
  return name_hash == o.name_hash && path_hash == o.path_hash && type == o.type &&
         source == o.source && operation == o.operation && state == o.state &&
         error_code == o.error_code && curr == o.curr && total == o.total && speed == o.speed &&
         queue_time == o.queue_time && status_time == o.status_time && kind == o.kind &&
         postpone_time == o.postpone_time && update_time == o.update_time &&
         file_name == o.file_name && file_path == o.file_path && desc == o.desc &&
         error_message == o.error_message;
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

}  // namespace GUI
}  // namespace VurUrar
