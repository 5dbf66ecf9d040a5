// File infos made of plain values: defaults, a null info, and the meta clone they own.
#include <gtest/gtest.h>

#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/sync/FileInfo.h"

using namespace kalder;

namespace {
int gAlive = 0;
class CountedMeta : public DiskMeta {
public:
    CountedMeta(uint64_t a, uint64_t b) : DiskMeta(a, b) { ++gAlive; }
    ~CountedMeta() override { --gAlive; }
    FileMeta* clone() const override { return new CountedMeta(fileIndex(), lastWriteTime()); }
};
}  // namespace

TEST(FileInfoValues, DefaultsAndNullInfo) {
    FileInfoFields fromNull{FileInfoPtr()};
    EXPECT_TRUE(fromNull.path.empty());
    EXPECT_EQ('?', fromNull.type);
    EXPECT_EQ(-1, fromNull.size);
    FileInfoPtr info = MutableFileInfo::create(fromNull);
    EXPECT_EQ('?', info->type());
    EXPECT_EQ(-1, info->size());
    EXPECT_TRUE(info->digest().empty());
    EXPECT_EQ(nullptr, info->meta());
}

TEST(FileInfoValues, InfoOwnsACloneOfTheMeta) {
    {
        CountedMeta meta(3, 4);
        FileInfoFields f;
        f.path = L"a/b";
        f.type = 'R';
        f.size = 10;
        f.digest = L"abc";
        f.meta = &meta;
        FileInfoPtr info = MutableFileInfo::create(f);
        EXPECT_EQ(2, gAlive);
        EXPECT_NE(&meta, info->meta());
        FileInfoFields back(info);
        EXPECT_EQ(info->meta(), back.meta);  // the pointer itself, no copy
        EXPECT_EQ(L"a/b", back.path.wstring());
        info.reset();
        EXPECT_EQ(1, gAlive);
        EXPECT_EQ(3u, meta.fileIndex());
    }
    EXPECT_EQ(0, gAlive);
}
