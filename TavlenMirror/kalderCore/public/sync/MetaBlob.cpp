// Encoding of side metadata into the blobs the baseline stores, and the extractor registry.
#include <map>
#include <mutex>
#include <vector>

#include "kalderCore/public/common/Metadata.h"

namespace kalder {

// Head of the registration list. Zero-initialised before any static constructor runs, so
// extractors defined as static objects in any translation unit can link themselves in.
static FileMetaExtractor* gExtractorHead = nullptr;
static std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

struct ExtractorRegistry {
    static std::map<uint64_t, const FileMetaExtractor*> build() {
        std::map<uint64_t, const FileMetaExtractor*> byId;
        std::lock_guard<std::mutex> lock(registryMutex());
        // From the most recently registered to the first: a later (earlier-registered)
        // extractor with the same id replaces the entry, so the first registered wins.
        for (FileMetaExtractor* e = gExtractorHead; e; e = e->next_) byId[e->typeId()] = e;
        gExtractorHead = nullptr;
        return byId;
    }
    static void link(FileMetaExtractor* e) {
        std::lock_guard<std::mutex> lock(registryMutex());
        e->next_ = gExtractorHead;
        gExtractorHead = e;
    }
};

FileMetaExtractor::FileMetaExtractor() { add(this); }

void FileMetaExtractor::add(FileMetaExtractor* extractor) {
    if (extractor) ExtractorRegistry::link(extractor);
}

const FileMetaExtractor* FileMetaExtractor::find(uint64_t typeId) {
    // The local extractor lives in the engine library; naming it here keeps it linked in.
    (void)DiskMetaExtractor::instance();
    static const std::map<uint64_t, const FileMetaExtractor*> registry = ExtractorRegistry::build();
    auto it = registry.find(typeId);
    return it == registry.end() ? nullptr : it->second;
}

unsigned int FileMeta::toBlob(const FileMeta* meta, unsigned char* buffer, unsigned int length) {
    if (!meta) return 0;
    const unsigned int n = meta->serialize(nullptr, 0);
    if (length < n + 8 || !buffer) return n + 8;
    writeUInt64BE(meta->typeId(), buffer);
    meta->serialize(buffer + 8, length - 8);
    return n + 8;
}

FileMeta* FileMeta::fromBlob(const unsigned char* data, unsigned int length) {
    if (!data || length < 8) return nullptr;
    const FileMetaExtractor* extractor = FileMetaExtractor::find(readUInt64BE(data));
    if (!extractor) return nullptr;
    return extractor->create(data + 8, length - 8);
}

}  // namespace kalder
