#include "cloud/CloudKeyReaders.h"

#include "cloud/ServerMeta.h"
#include "platform/orbicore/OrbiToolkit.h"

namespace {

std::shared_ptr<tavlen::lite::DirItem> DirOf(const kalder::FileInfoPtr& info) {
  const ServerMeta* meta = serverMetaOf(info);
  return meta ? meta->dirItem() : nullptr;
}

std::shared_ptr<tavlen::lite::FileItem> FileOf(const kalder::FileInfoPtr& info) {
  const ServerMeta* meta = serverMetaOf(info);
  return meta ? meta->fileItem() : nullptr;
}

}  // namespace

std::string dirKeyHexOf(const kalder::FileInfoPtr& info) {
  auto dir = DirOf(info);
  return dir ? OrbiToolkit::bin2hex(dir->dir_key()) : std::string();
}

std::string dirParentKeyHexOf(const kalder::FileInfoPtr& info) {
  auto dir = DirOf(info);
  return dir ? OrbiToolkit::bin2hex(dir->pdir_key()) : std::string();
}

std::string fileIdOf(const kalder::FileInfoPtr& info) {
  auto file = FileOf(info);
  return file ? file->file_id() : std::string();
}

std::string fileParentKeyHexOf(const kalder::FileInfoPtr& info) {
  auto file = FileOf(info);
  return file ? OrbiToolkit::bin2hex(file->pdir_key()) : std::string();
}
