#include "cloud/ServerMeta.h"

#include <climits>
#include <mutex>

#include "kalderCore/public/sync/FileInfo.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

namespace {

uint64_t IdOf(const char* typeName) { return static_cast<uint64_t>(kalder::fnv1a32(typeName)); }

// Made during library start-up, folder extractor first, so the baseline finds them by id.
ServerDirExtractor gDirExtractor;
ServerFileExtractor gFileExtractor;

template <class Item>
kalder::FileMeta* Parse(uint8_t kind, const unsigned char* data, unsigned int length) {
  if (!data || length > static_cast<unsigned int>(INT_MAX)) return nullptr;
  auto item = std::make_shared<Item>();
  if (!item->ParseFromArray(data, static_cast<int>(length))) return nullptr;
  return new ServerMeta(kind, item);
}

}  // namespace

uint64_t serverFileTypeId() {
  static const uint64_t id = IdOf("kd.server.file");
  return id;
}

uint64_t serverDirTypeId() {
  static const uint64_t id = IdOf("kd.server.dir");
  return id;
}

unsigned int ServerMeta::serialize(unsigned char* buffer, unsigned int capacity) const {
  if (!item) return 0;
  const size_t size = item->ByteSizeLong();
  if (!buffer || capacity < size) return static_cast<unsigned int>(size);
  if (size > static_cast<size_t>(INT_MAX)) return 0;
  return item->SerializeToArray(buffer, static_cast<int>(size)) ? static_cast<unsigned int>(size)
                                                                : 0;
}

kalder::FileMeta* ServerMeta::clone() const { return new ServerMeta(kind, item); }

uint64_t ServerMeta::typeId() const {
  return kind == kFile ? serverFileTypeId() : serverDirTypeId();
}

std::shared_ptr<tavlen::lite::FileItem> ServerMeta::fileItem() const {
  return std::dynamic_pointer_cast<tavlen::lite::FileItem>(item);
}

std::shared_ptr<tavlen::lite::DirItem> ServerMeta::dirItem() const {
  return std::dynamic_pointer_cast<tavlen::lite::DirItem>(item);
}

int ServerMeta::typeChar() const {
  if (kind == kFile) return 'R';
  if (kind == kDir) return 'D';
  return '?';
}

kalder::FileMeta* ServerFileExtractor::create(const unsigned char* data,
                                              unsigned int length) const {
  return Parse<tavlen::lite::FileItem>(ServerMeta::kFile, data, length);
}

kalder::FileMeta* ServerDirExtractor::create(const unsigned char* data, unsigned int length) const {
  return Parse<tavlen::lite::DirItem>(ServerMeta::kDir, data, length);
}

const ServerMeta* serverMetaOf(const kalder::FileMeta* meta) {
  return dynamic_cast<const ServerMeta*>(meta);
}

const ServerMeta* serverMetaOf(const kalder::FileInfoPtr& info) {
  return info ? serverMetaOf(info->meta()) : nullptr;
}

int64_t cloudModifiedTime(const kalder::FileInfoPtr& info) {
  const ServerMeta* meta = serverMetaOf(info);
  auto file = meta ? meta->fileItem() : nullptr;
  return file ? file->file_mtime() : 0;
}

bool sameServerMeta(bool hasOriginRecord, const kalder::FileMeta* originMeta,
                    const kalder::FileMeta* presentMeta) {
  const ServerMeta* origin = serverMetaOf(originMeta);
  const ServerMeta* present = serverMetaOf(presentMeta);
  if (!hasOriginRecord || !origin) return !present;
  if (!present || origin->kind != present->kind) return false;
  if (origin->isDir()) return origin->dirItem() && present->dirItem();
  auto a = origin->fileItem();
  auto b = present->fileItem();
  return a && b && a->file_size() == b->file_size() && a->file_sha() == b->file_sha();
}

kalder::FileInfoPtr serverFileInfo(const kalder::FilePath& path, const ServerMeta* meta) {
  if (!meta) return nullptr;
  kalder::FileInfoFields f;
  f.path = path;
  f.type = meta->typeChar();
  f.meta = meta;  // MutableFileInfo keeps a clone
  f.size = 0;
  if (meta->kind == ServerMeta::kFile) {
    auto file = meta->fileItem();
    f.size = file ? file->file_size() : 0;
    f.digest = winplat::Utf8ToWide(OrbiToolkit::bin2hex(file ? file->file_sha() : std::string()));
  }
  return kalder::MutableFileInfo::create(f);
}
