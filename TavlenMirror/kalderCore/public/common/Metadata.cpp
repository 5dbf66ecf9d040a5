/*
 * Converts a disk item's index, write time and optional mode bits to big-endian bytes and back.
 * The type id is a hash of a fixed text. A global extractor, linked into the registry by its base
 * constructor, rebuilds a DiskMeta from its payload.
 */
#include "kalderCore/public/common/Metadata.h"

namespace kalder {

uint64_t readUInt64BE(const unsigned char* bytes) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}

void writeUInt64BE(uint64_t value, unsigned char* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

// `r` must be 1 to 31, since shifting by 32 is undefined.
static inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

uint32_t wideTextHash(const std::u16string& text) {
    uint32_t h = 0;
    for (char16_t c : text) {
        uint32_t k = static_cast<uint32_t>(c) * 0xCC9E2D51u;
        k = rotl32(k, 15);
        k *= 0x1B873593u;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xE6546B64u;
    }
    return h;
}

uint32_t fnv1a32(const unsigned char* data, size_t length) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 0x01000193u;
    return h;
}

namespace {
const DiskMetaExtractor gDiskMetaExtractor;
}

const DiskMetaExtractor& DiskMetaExtractor::instance() { return gDiskMetaExtractor; }

uint64_t DiskMetaExtractor::typeId() const {
    // A 32-bit hash widened to 64 bits, so the upper half is zero. Changing the text would make
    // blobs written earlier carry an unknown id.
    static const uint64_t id = wideTextHash(u"kd.disk.meta");
    return id;
}

FileMeta* DiskMetaExtractor::create(const unsigned char* data, unsigned int length) const {
    if (!data || length < DiskMeta::kStampSize) return nullptr;
    // Lengths 16 to 23 give mode -1; bytes from 24 on are ignored.
    const int32_t mode = length >= DiskMeta::kWithModeSize
                             ? static_cast<int32_t>(readUInt64BE(data + 16) & 01777)
                             : -1;
    return new DiskMeta(readUInt64BE(data), readUInt64BE(data + 8), mode);
}

unsigned int DiskMeta::serialize(unsigned char* buffer, unsigned int length) const {
    // A mode of 0 still takes 24 bytes; only a negative one shortens the payload to 16.
    const unsigned int size = mode_ < 0 ? kStampSize : kWithModeSize;
    if (buffer && length >= size) {
        writeUInt64BE(fileIndex_, buffer);
        writeUInt64BE(lastWriteTime_, buffer + 8);
        if (mode_ >= 0) writeUInt64BE(static_cast<uint64_t>(mode_), buffer + 16);
    }
    return size;
}

uint64_t DiskMeta::typeId() const { return DiskMetaExtractor::instance().typeId(); }

}  // namespace kalder
