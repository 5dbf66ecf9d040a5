/*
 * Turns an entry's cloud metadata into report text: the four exported readers go through one
 * lookup that yields a record of the wanted kind or null, and each of them answers null with an
 * empty string.
 */
#include "cloud/CloudKeyReaders.h"

#include "cloud/ServerMeta.h"
#include "platform/orbicore/OrbiToolkit.h"

namespace {

// Tests hasRecord() along with the kind, so a caller may use the key accessors on a non-null
// result without checking again.
const ServerMeta* MetaOf(const kalder::FileInfoPtr& info, uint8_t kind) {
  const ServerMeta* meta = serverMetaOf(info);
  return meta && meta->kind == kind && meta->hasRecord() ? meta : nullptr;
}

}  // namespace

std::string dirKeyHexOf(const kalder::FileInfoPtr& info) {
  auto dir = MetaOf(info, ServerMeta::kDir);
  return dir ? OrbiToolkit::bin2hex(dir->dirKey()) : std::string();
}

std::string dirParentKeyHexOf(const kalder::FileInfoPtr& info) {
  auto dir = MetaOf(info, ServerMeta::kDir);
  return dir ? OrbiToolkit::bin2hex(dir->parentKey()) : std::string();
}

std::string fileIdOf(const kalder::FileInfoPtr& info) {
  auto file = MetaOf(info, ServerMeta::kFile);
  return file ? file->fileId() : std::string();
}

std::string fileParentKeyHexOf(const kalder::FileInfoPtr& info) {
  auto file = MetaOf(info, ServerMeta::kFile);
  return file ? OrbiToolkit::bin2hex(file->parentKey()) : std::string();
}
