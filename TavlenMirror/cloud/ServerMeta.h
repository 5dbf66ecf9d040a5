#pragma once
// The cloud side's metadata of an entry: the drive SDK's own record, a lite
// tavlen::lite::FileItem (kind file) or tavlen::lite::DirItem (kind folder), held encoded and
// shared by every copy and every other holder of the same bytes (drivesdk::SharedRecord).
// Stored in the baseline as the big-endian type id of "kd.server.file" or "kd.server.dir"
// (FNV-1a, high half 0) followed by the record's protobuf encoding; the two extractors read it
// back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "kalderCore/public/common/BaselineView.h"
#include "kalderCore/public/common/Metadata.h"
#include "platform/drivesdk/SharedRecord.h"
#include "tavlen_lite_message.pb.h"

class ServerMeta : public kalder::FileMeta {
 public:
  enum Kind : uint8_t { kFile = 0, kDir = 1 };

  // Keeps the record's encoding only (a null record keeps none); the record is not kept.
  ServerMeta(uint8_t kind, const std::shared_ptr<google::protobuf::MessageLite>& item);
  // Takes an encoding read back from the store or made elsewhere as it stands.
  ServerMeta(uint8_t kind, const std::shared_ptr<const std::string>& encoded);
  ServerMeta(uint8_t kind, const unsigned char* data, size_t length);
  // A meta without a record.
  ServerMeta(uint8_t kind, std::nullptr_t) : kind(kind) {}

  // The record's encoded size; the encoding too when `buffer` holds it (0 when it fails).
  unsigned int serialize(unsigned char* buffer, unsigned int capacity) const override;
  // Another meta of the same kind sharing the same encoding.
  kalder::FileMeta* clone() const override;
  uint64_t typeId() const override;

  // A new record parsed from the encoding; null for the other kind or without one.  A baseline
  // holds a meta per entry for a long time, so it keeps the few hundred bytes of the encoding
  // instead of the record's message with its strings (several times that).
  std::shared_ptr<tavlen::lite::FileItem> fileItem() const;
  std::shared_ptr<tavlen::lite::DirItem> dirItem() const;
  // Fields read straight from the encoding, without making the record (the defaults when the
  // field is absent or the kind differs).
  int64_t fileSize() const;
  std::string fileSha() const;
  bool hasFileSha() const;
  std::string fileId() const;
  int64_t fileMtime() const;
  std::string dirKey() const;
  // The parent folder's key of a file or a folder.
  std::string parentKey() const;
  bool hasRecord() const { return static_cast<bool>(encoded_); }
  bool isDir() const { return kind == kDir; }
  // The permission bits the drive keeps for the item (file_attr 0777, dir_attr 01777 with the
  // sticky bit); -1 for none.
  int32_t mode() const override;
  // 'R' for a file, 'D' for a folder, '?' for anything else.
  int typeChar() const;

  const uint8_t kind;

 private:
  // The encoding, shared by every copy of the meta and by every other holder of the same bytes
  // (the drive SDK's tree holds a file's record too).  An empty record still has a block; no
  // record has none.
  ServerMeta(uint8_t kind, const drivesdk::SharedRecord& encoded)
      : kind(kind), encoded_(encoded) {}
  drivesdk::SharedRecord encoded_;
};

// The type ids of "kd.server.file" and "kd.server.dir".
uint64_t serverFileTypeId();
uint64_t serverDirTypeId();

class ServerFileExtractor : public kalder::FileMetaExtractor {
 public:
  uint64_t typeId() const override { return serverFileTypeId(); }
  // A file meta parsed from the bytes, or null when they do not parse.
  kalder::FileMeta* create(const unsigned char* data, unsigned int length) const override;
};

class ServerDirExtractor : public kalder::FileMetaExtractor {
 public:
  uint64_t typeId() const override { return serverDirTypeId(); }
  kalder::FileMeta* create(const unsigned char* data, unsigned int length) const override;
};

// The ServerMeta of an engine entry, or null.
const ServerMeta* serverMetaOf(const kalder::FileInfoPtr& info);
const ServerMeta* serverMetaOf(const kalder::FileMeta* meta);

// The cloud modification time (file_mtime) of a cloud entry's file record; 0 without one.
int64_t cloudModifiedTime(const kalder::FileInfoPtr& info);

// Whether the cloud side changed since the last sync: the baseline's record (present or not)
// and its cloud meta against the meta read from the cloud now.  Folders compare by kind and
// permission bits (when the drive keeps them), files by size and SHA-1; names and times are
// not compared.
bool sameServerMeta(bool hasOriginRecord, const kalder::FileMeta* origin,
                    const kalder::FileMeta* present);

// The engine's view of a cloud entry at `path`: type, size and digest from the record, a
// clone of the meta; null for a null meta.
kalder::FileInfoPtr serverFileInfo(const kalder::FilePath& path, const ServerMeta* meta);
