// Side metadata of file infos: the opaque record that each side keeps for an item, its
// extractors (one per kind, registered at start-up) and the local side's DiskMeta.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalder {

uint64_t readUInt64BE(const unsigned char* bytes);
void writeUInt64BE(uint64_t value, unsigned char* bytes);

// 32-bit hash over UTF-16 code units (no final mixing, no length folded in).
uint32_t wideTextHash(const std::u16string& text);
// 32-bit FNV-1a over bytes.
uint32_t fnv1a32(const unsigned char* data, size_t length);
inline uint32_t fnv1a32(const std::string& text) {
    return fnv1a32(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

class FileMeta {
public:
    // Writes the payload when `buffer` holds at least its length; returns the payload length.
    virtual unsigned int serialize(unsigned char* buffer, unsigned int length) const = 0;
    virtual FileMeta* clone() const = 0;
    virtual ~FileMeta() = default;
    virtual uint64_t typeId() const = 0;
    // The item's permission bits (0777, a folder's with its sticky bit: 01777) as its side keeps
    // them; -1 when it keeps none.
    virtual int32_t mode() const { return -1; }

    // Whole blob: 8-byte big-endian type id followed by the payload. Returns the blob's
    // length (0 for a null meta); writes nothing when `length` is too short.
    static unsigned int toBlob(const FileMeta* meta, unsigned char* buffer, unsigned int length);
    // A new meta owned by the caller, or null (short blob, unknown type id, bad payload).
    static FileMeta* fromBlob(const unsigned char* data, unsigned int length);
};

class FileMetaExtractor {
public:
    // Links the new extractor at the head of the registration list.
    FileMetaExtractor();
    virtual ~FileMetaExtractor() = default;
    virtual uint64_t typeId() const = 0;
    virtual FileMeta* create(const unsigned char* data, unsigned int length) const = 0;

    // Puts an extractor at the front of the registration list.
    static void add(FileMetaExtractor* extractor);
    // The registered extractor of a type id, or null. The first call freezes the registry.
    static const FileMetaExtractor* find(uint64_t typeId);

    FileMetaExtractor(const FileMetaExtractor&) = delete;
    FileMetaExtractor& operator=(const FileMetaExtractor&) = delete;

private:
    friend struct ExtractorRegistry;
    FileMetaExtractor* next_ = nullptr;
};

// Identity and change stamp of a local file or folder; a folder's also has its mode bits (01777:
// permissions and sticky bit). Payload: file index and last-write time, 8 bytes each, big-endian;
// then, for a folder, its mode bits in 8 more bytes (a reader that knows only the first 16 bytes
// ignores them).
class DiskMeta : public FileMeta {
public:
    DiskMeta(uint64_t fileIndex, uint64_t lastWriteTime, int32_t mode = -1)
        : fileIndex_(fileIndex),
          lastWriteTime_(lastWriteTime),
          mode_(mode < 0 ? -1 : mode & 01777) {}
    unsigned int serialize(unsigned char* buffer, unsigned int length) const override;
    FileMeta* clone() const override { return new DiskMeta(fileIndex_, lastWriteTime_, mode_); }
    uint64_t typeId() const override;
    int32_t mode() const override { return mode_; }

    uint64_t fileIndex() const { return fileIndex_; }
    uint64_t lastWriteTime() const { return lastWriteTime_; }

    static constexpr unsigned int kStampSize = 16;     // index and time
    static constexpr unsigned int kWithModeSize = 24;  // and the permission bits

private:
    uint64_t fileIndex_;
    uint64_t lastWriteTime_;
    int32_t mode_;  // -1: none recorded (every file, and folders recorded before the bits were)
};

class DiskMetaExtractor : public FileMetaExtractor {
public:
    uint64_t typeId() const override;
    FileMeta* create(const unsigned char* data, unsigned int length) const override;
    static const DiskMetaExtractor& instance();
};

}  // namespace kalder
