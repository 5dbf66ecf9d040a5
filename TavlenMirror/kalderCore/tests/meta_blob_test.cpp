// Meta hashes and the stored meta blobs: round trips, short buffers, unreadable blobs, the
// registry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kalderCore/public/common/Metadata.h"

using namespace kalder;

namespace {

// A meta of ten payload bytes with a test-only kind.
class TenByteMeta : public FileMeta {
public:
    // Returns the ten bytes it needs whatever the buffer is, so a caller can pass null to learn
    // the size and then call again to fill. Nothing is written unless all ten fit.
    unsigned int serialize(unsigned char* buffer, unsigned int length) const override {
        if (buffer && length >= 10)
            for (unsigned i = 0; i < 10; ++i) buffer[i] = static_cast<unsigned char>(0xA0 + i);
        return 10;
    }
    FileMeta* clone() const override { return new TenByteMeta; }
    // The low byte of this id, 0x78, is what ShortBuffersWriteNothing looks for at the end of the
    // stored id.
    uint64_t typeId() const override { return 0x0000000012345678ull; }
};

// Two extractors with one id: the one registered first must be found.
class TaggedExtractor : public FileMetaExtractor {
public:
    explicit TaggedExtractor(int tag) : tag_(tag) {}
    uint64_t typeId() const override { return 0x0000000077777777ull; }
    // Ignores the payload bytes and reports through the DiskMeta instead: the tag comes back as
    // the file index and the payload length as the write time, so a test can tell which extractor
    // ran and what it was handed.
    FileMeta* create(const unsigned char*, unsigned int length) const override {
        return new DiskMeta(static_cast<uint64_t>(tag_), length);
    }
    int tag_;
};
// No test registers these two, so constructing them has to be enough. Objects of one source file
// are constructed in the order they are defined, which makes gFirst the earlier one; swapping the
// two lines would fail FirstRegisteredWinsForOneId.
const TaggedExtractor gFirst(1);
const TaggedExtractor gSecond(2);

// Asks for the size with a null buffer first, then fills a vector of exactly that size.
std::vector<unsigned char> blobOf(const FileMeta& meta) {
    std::vector<unsigned char> out(FileMeta::toBlob(&meta, nullptr, 0));
    FileMeta::toBlob(&meta, out.data(), static_cast<unsigned>(out.size()));
    return out;
}

}  // namespace

TEST(MetaHashes, KnownValues) {
    EXPECT_EQ(0u, wideTextHash(u""));
    EXPECT_EQ(0x6E3DB744u, wideTextHash(u"abc"));
    EXPECT_EQ(0x1A47E90Bu, fnv1a32("abc"));
    EXPECT_EQ(0x811C9DC5u, fnv1a32(""));
    // The id is stored at the front of each DiskMeta blob, so a change to the hash or to this text
    // would leave blobs already stored without a matching extractor.
    EXPECT_EQ(static_cast<uint64_t>(wideTextHash(u"kd.disk.meta")), DiskMeta(0, 0).typeId());
}

TEST(MetaBlob, DiskMetaRoundTripIsBigEndian) {
    // The second value sets both the highest and the lowest of its eight bytes, so a swapped byte
    // order or a cut to 32 bits would show.
    DiskMeta meta(5, (1ull << 56) + 2);
    unsigned char payload[16];
    EXPECT_EQ(16u, meta.serialize(payload, 16));
    const unsigned char expected[16] = {0, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(0, memcmp(expected, payload, 16));

    std::vector<unsigned char> blob = blobOf(meta);
    ASSERT_EQ(24u, blob.size());
    const uint64_t id = meta.typeId();
    EXPECT_LE(id, 0xFFFFFFFFull);  // upper four stored bytes are zero
    EXPECT_EQ(id, readUInt64BE(blob.data()));
    EXPECT_EQ(0, memcmp(expected, blob.data() + 8, 16));

    std::unique_ptr<FileMeta> back(FileMeta::fromBlob(blob.data(), 24));
    auto* disk = dynamic_cast<DiskMeta*>(back.get());
    ASSERT_NE(nullptr, disk);
    EXPECT_EQ(5u, disk->fileIndex());
    EXPECT_EQ((1ull << 56) + 2, disk->lastWriteTime());
}

// A folder's meta keeps its permission bits after the stamp; a blob without them (a file's, or
// a folder's written before folders kept them) reads back without them.
TEST(MetaBlob, AFoldersPermissionBitsFollowItsStamp) {
    DiskMeta folder(5, 6, 0750);
    std::vector<unsigned char> blob = blobOf(folder);
    ASSERT_EQ(32u, blob.size());
    EXPECT_EQ(5u, readUInt64BE(blob.data() + 8));
    EXPECT_EQ(6u, readUInt64BE(blob.data() + 16));
    EXPECT_EQ(0750u, readUInt64BE(blob.data() + 24));
    struct Case {
        size_t length;
        int32_t mode;
    };
    // The bits count only when all eight of their bytes are there: at 31 bytes they read as absent
    // (-1), while the index and the stamp still come back.
    for (const Case& c : {Case{32, 0750}, Case{24, -1}, Case{31, -1}}) {
        std::unique_ptr<FileMeta> back(FileMeta::fromBlob(blob.data(), c.length));
        auto* disk = dynamic_cast<DiskMeta*>(back.get());
        ASSERT_NE(nullptr, disk) << c.length;
        EXPECT_EQ(5u, disk->fileIndex());
        EXPECT_EQ(6u, disk->lastWriteTime());
        EXPECT_EQ(c.mode, disk->mode()) << c.length;
    }
    std::unique_ptr<FileMeta> copy(folder.clone());
    EXPECT_EQ(0750, copy->mode());
    EXPECT_EQ(-1, DiskMeta(5, 6).mode());
}

TEST(MetaBlob, ShortBuffersWriteNothing) {
    DiskMeta meta(1, 2);
    unsigned char buf[32];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(16u, meta.serialize(buf, 15));
    EXPECT_EQ(24u, FileMeta::toBlob(&meta, buf, 23));
    for (unsigned char b : buf) EXPECT_EQ(0xEE, b);
    EXPECT_EQ(0u, FileMeta::toBlob(nullptr, buf, 32));

    TenByteMeta ten;
    // Eight bytes of id and ten of payload make 18. With 17 not even the id is written, as the
    // untouched first byte shows.
    EXPECT_EQ(18u, FileMeta::toBlob(&ten, buf, 17));
    EXPECT_EQ(0xEE, buf[0]);
    EXPECT_EQ(18u, FileMeta::toBlob(&ten, buf, 18));
    EXPECT_EQ(0x78, buf[7]);
    EXPECT_EQ(0xA9, buf[17]);
}

TEST(MetaBlob, UnreadableBlobsGiveNoMeta) {
    std::vector<unsigned char> blob = blobOf(DiskMeta(7, 9));
    EXPECT_EQ(nullptr, FileMeta::fromBlob(blob.data(), 7));
    EXPECT_EQ(nullptr, FileMeta::fromBlob(blob.data(), 8));   // id alone, no payload
    EXPECT_EQ(nullptr, FileMeta::fromBlob(blob.data(), 23));  // payload one byte short
    EXPECT_EQ(nullptr, FileMeta::fromBlob(nullptr, 24));

    std::vector<unsigned char> unknown(24, 0);  // id 0 belongs to no one
    EXPECT_EQ(nullptr, FileMeta::fromBlob(unknown.data(), 24));

    // Of the 30 bytes 22 are payload: more than the 16 of index and stamp, but short of the 24
    // that would carry permission bits.
    blob.resize(30, 0x55);  // trailing bytes are ignored
    std::unique_ptr<FileMeta> m(FileMeta::fromBlob(blob.data(), 30));
    auto* disk = dynamic_cast<DiskMeta*>(m.get());
    ASSERT_NE(nullptr, disk);
    EXPECT_EQ(7u, disk->fileIndex());
    EXPECT_EQ(9u, disk->lastWriteTime());
}

TEST(MetaRegistry, FirstRegisteredWinsForOneId) {
    unsigned char blob[12] = {0, 0, 0, 0, 0x77, 0x77, 0x77, 0x77, 1, 2, 3, 4};
    std::unique_ptr<FileMeta> m(FileMeta::fromBlob(blob, sizeof blob));
    auto* disk = dynamic_cast<DiskMeta*>(m.get());
    ASSERT_NE(nullptr, disk);
    EXPECT_EQ(1u, disk->fileIndex());
    EXPECT_EQ(4u, disk->lastWriteTime());  // the payload length it was handed
    EXPECT_EQ(&gFirst, FileMetaExtractor::find(0x77777777ull));
}
