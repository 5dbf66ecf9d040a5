#include "cloud/ServerMeta.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "kalderCore/public/sync/FileInfo.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

namespace {

uint64_t IdOf(const char* typeName) { return static_cast<uint64_t>(kalder::fnv1a32(typeName)); }

// Made during library start-up, folder extractor first, so the baseline finds them by id.
ServerDirExtractor gDirExtractor;
ServerFileExtractor gFileExtractor;

using google::protobuf::internal::WireFormatLite;

// Field numbers of the records' fields read straight from their encodings.
constexpr int kFileIdField = 1;
constexpr int kFileSizeField = 3;
constexpr int kFileShaField = 5;
constexpr int kFileMtimeField = 8;
constexpr int kFileParentField = 16;
constexpr int kDirKeyField = 1;
constexpr int kDirParentField = 6;
constexpr int kAttrField = 9;  // a file's file_attr, a folder's dir_attr

template <class Item>
kalder::FileMeta* Parse(uint8_t kind, const unsigned char* data, unsigned int length) {
  if (!data || length > static_cast<unsigned int>(INT_MAX)) return nullptr;
  // Checked once here; the meta keeps the bytes and reads them again only on demand.
  Item item;
  if (!item.ParseFromArray(data, static_cast<int>(length))) return nullptr;
  return new ServerMeta(kind, data, length);
}

struct Field {
  bool found = false;
  uint64_t number = 0;  // a varint field's value
  std::string bytes;    // a length-delimited field's bytes
};

// The last occurrence of a field in an encoding, as a parse of the record would keep it;
// nothing when the encoding does not parse.
Field FindField(const unsigned char* data, size_t size, int number, bool lengthDelimited) {
  Field field;
  if (!data || size > static_cast<size_t>(INT_MAX)) return field;
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    const bool wanted = WireFormatLite::GetTagFieldNumber(tag) == number;
    const auto type = WireFormatLite::GetTagWireType(tag);
    if (wanted && !lengthDelimited && type == WireFormatLite::WIRETYPE_VARINT) {
      if (!in.ReadVarint64(&field.number)) return Field();
      field.found = true;
    } else if (wanted && lengthDelimited && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length) || length > INT_MAX ||
          !in.ReadString(&field.bytes, static_cast<int>(length)))
        return Field();
      field.found = true;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return Field();
    }
  }
  if (!in.ConsumedEntireMessage()) return Field();
  return field;
}

template <class Item>
std::shared_ptr<Item> ParseItem(const unsigned char* data, size_t size) {
  if (!data || size > static_cast<size_t>(INT_MAX)) return nullptr;
  auto item = std::make_shared<Item>();
  if (!item->ParseFromArray(data, static_cast<int>(size))) return nullptr;
  return item;
}

drivesdk::SharedRecord Encode(const std::shared_ptr<google::protobuf::MessageLite>& item) {
  return item ? drivesdk::SharedRecord::encode(*item) : drivesdk::SharedRecord();
}

}  // namespace

ServerMeta::ServerMeta(uint8_t kind, const std::shared_ptr<google::protobuf::MessageLite>& item)
    : kind(kind), encoded_(Encode(item)) {}

ServerMeta::ServerMeta(uint8_t kind, const std::shared_ptr<const std::string>& encoded)
    : kind(kind),
      encoded_(encoded ? drivesdk::SharedRecord::of(encoded->data(), encoded->size())
                       : drivesdk::SharedRecord()) {}

ServerMeta::ServerMeta(uint8_t kind, const unsigned char* data, size_t length)
    : kind(kind),
      encoded_(data ? drivesdk::SharedRecord::of(data, length) : drivesdk::SharedRecord()) {}

uint64_t serverFileTypeId() {
  static const uint64_t id = IdOf("kd.server.file");
  return id;
}

uint64_t serverDirTypeId() {
  static const uint64_t id = IdOf("kd.server.dir");
  return id;
}

unsigned int ServerMeta::serialize(unsigned char* buffer, unsigned int capacity) const {
  if (!encoded_ || encoded_.size() > static_cast<size_t>(INT_MAX)) return 0;
  const auto size = static_cast<unsigned int>(encoded_.size());
  if (!buffer || capacity < size) return size;
  if (size) std::memcpy(buffer, encoded_.data(), size);
  return size;
}

kalder::FileMeta* ServerMeta::clone() const { return new ServerMeta(kind, encoded_); }

uint64_t ServerMeta::typeId() const {
  return kind == kFile ? serverFileTypeId() : serverDirTypeId();
}

std::shared_ptr<tavlen::lite::FileItem> ServerMeta::fileItem() const {
  return kind == kFile ? ParseItem<tavlen::lite::FileItem>(encoded_.data(), encoded_.size())
                       : nullptr;
}

std::shared_ptr<tavlen::lite::DirItem> ServerMeta::dirItem() const {
  return kind == kDir ? ParseItem<tavlen::lite::DirItem>(encoded_.data(), encoded_.size())
                      : nullptr;
}

int64_t ServerMeta::fileSize() const {
  return kind == kFile
             ? static_cast<int64_t>(
                   FindField(encoded_.data(), encoded_.size(), kFileSizeField, false).number)
             : 0;
}

std::string ServerMeta::fileSha() const {
  return kind == kFile ? FindField(encoded_.data(), encoded_.size(), kFileShaField, true).bytes
                       : std::string();
}

bool ServerMeta::hasFileSha() const {
  return kind == kFile && FindField(encoded_.data(), encoded_.size(), kFileShaField, true).found;
}

std::string ServerMeta::fileId() const {
  return kind == kFile ? FindField(encoded_.data(), encoded_.size(), kFileIdField, true).bytes
                       : std::string();
}

int64_t ServerMeta::fileMtime() const {
  return kind == kFile
             ? static_cast<int64_t>(
                   FindField(encoded_.data(), encoded_.size(), kFileMtimeField, false).number)
             : 0;
}

std::string ServerMeta::dirKey() const {
  return kind == kDir ? FindField(encoded_.data(), encoded_.size(), kDirKeyField, true).bytes
                      : std::string();
}

std::string ServerMeta::parentKey() const {
  if (kind != kFile && kind != kDir) return std::string();
  return FindField(encoded_.data(), encoded_.size(),
                   kind == kFile ? kFileParentField : kDirParentField, true)
      .bytes;
}

int32_t ServerMeta::mode() const {
  if (kind != kFile && kind != kDir) return -1;
  const Field attr = FindField(encoded_.data(), encoded_.size(), kAttrField, false);
  // The drive records no bits as 0. A folder's bits include its sticky bit (01777).
  const uint64_t bits = kind == kDir ? 01777 : 0777;
  return attr.found && (attr.number & 0777) != 0 ? static_cast<int32_t>(attr.number & bits) : -1;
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
  return meta ? meta->fileMtime() : 0;
}

bool sameServerMeta(bool hasOriginRecord, const kalder::FileMeta* originMeta,
                    const kalder::FileMeta* presentMeta) {
  const ServerMeta* origin = serverMetaOf(originMeta);
  const ServerMeta* present = serverMetaOf(presentMeta);
  if (!hasOriginRecord || !origin) return !present;
  if (!present || origin->kind != present->kind) return false;
  if (!origin->hasRecord() || !present->hasRecord()) return false;
  // A folder changes on the drive only in its permission bits (its name is its path).
  if (origin->isDir()) return present->mode() < 0 || origin->mode() == present->mode();
  return origin->fileSize() == present->fileSize() && origin->fileSha() == present->fileSha();
}

kalder::FileInfoPtr serverFileInfo(const kalder::FilePath& path, const ServerMeta* meta) {
  if (!meta) return nullptr;
  kalder::FileInfoFields f;
  f.path = path;
  f.type = meta->typeChar();
  f.meta = meta;  // MutableFileInfo keeps a clone
  f.size = 0;
  if (meta->kind == ServerMeta::kFile) {
    f.size = meta->fileSize();
    f.digest = winplat::Utf8ToWide(OrbiToolkit::bin2hex(meta->fileSha()));
  }
  return kalder::MutableFileInfo::create(f);
}
