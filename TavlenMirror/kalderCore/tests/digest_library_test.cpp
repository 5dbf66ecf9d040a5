// File digests (with their pauses and failures) and the digest library's write-back.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

#include "kalderCore/public/common/CpuThrottle.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/DigestCache.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {
int rowCount(const FilePath& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.toUtf8().c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT count(*) FROM _kd_disk_library_;", -1, &st, nullptr);
    sqlite3_step(st);
    int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}
}  // namespace

TEST(Sha1Digest, KnownDigestsAndFailures) {
    TempDir dir;
    kalder_test::writeFile(dir / L"empty", "");
    kalder_test::writeFile(dir / L"abc", "abc");
    Error e;
    EXPECT_EQ(L"da39a3ee5e6b4b0d3255bfef95601890afd80709",
              Sha1Digest::create(dir / L"empty")->digest(e));
    EXPECT_EQ(L"a9993e364706816aba3e25717850c26c9cd0d89d",
              Sha1Digest::create(dir / L"abc")->digest(e));
    EXPECT_EQ(0, e.code());

    auto cancelled = Sha1Digest::create(dir / L"missing-too");
    cancelled->cancel();
    Error c;
    EXPECT_EQ(L"", cancelled->digest(c));
    EXPECT_EQ(12000001, c.code());  // never opened the file
    EXPECT_EQ(builtinString(1), c.message());

    Error m;
    EXPECT_EQ(L"", Sha1Digest::create(dir / L"missing")->digest(m));
    EXPECT_EQ(12000002, m.code());
    EXPECT_EQ(builtinString(9) + L": No such file or directory", m.message());
}

TEST(Sha1Digest, PausesAfterEveryTenthBlock) {
    TempDir dir;
    kalder_test::writeFile(dir / L"ten", std::string(10 * 8192, 'x'));
    kalder_test::writeFile(dir / L"nine", std::string(9 * 8192, 'x'));
    int pauses = 0;
    CCpuloader::setSleeper([&](int) { ++pauses; });
    CCpuloader::setLogWriter([](const std::wstring&) {});
    CCpuloader::cpuLoad = 0.5f;
    Error e;
    Sha1Digest::create(dir / L"ten")->digest(e);
    EXPECT_EQ(1, pauses);
    Sha1Digest::create(dir / L"nine")->digest(e);
    EXPECT_EQ(1, pauses);
    CCpuloader::cpuLoad = 0.0f;
    CCpuloader::setSleeper(nullptr);
    CCpuloader::setLogWriter(nullptr);
}

TEST(DiskLibrary, ChangesWaitUntilTheCountBoundWritesThemBack) {
    TempDir dir;
    const FilePath db = dir / L"local_library_1.db";
    Error e;
    std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
    ASSERT_NE(nullptr, lib);
    lib->setClock([] { return int64_t(0); });
    lib->add(L"/r/gone", L"d-gone");
    lib->remove(L"/r/gone");
    for (int i = 3; i < DiskLibrary::kMaxPending; ++i)  // with the two above: one change short
        lib->add(FilePath(L"/r/f" + std::to_wstring(i)), L"D" + std::to_wstring(i));
    EXPECT_EQ(0, rowCount(db));
    EXPECT_EQ(L"/r/f7", lib->findByDigest(L"d7"));  // waiting changes answer
    EXPECT_EQ(L"", lib->findByDigest(L"d-gone"));
    EXPECT_EQ(L"d9", lib->digestOf(L"/R/F9"));

    lib->add(L"/r/last", L"ABCDEF");
    EXPECT_EQ(DiskLibrary::kMaxPending - 2, rowCount(db));  // every path but the removed one
    EXPECT_EQ(L"/r/last", lib->findByDigest(L"abcdef"));
    EXPECT_EQ(L"abcdef", lib->digestOf(L"/R/LAST"));
    EXPECT_EQ(L"", lib->digestOf(L"/r/gone"));
}

TEST(DiskLibrary, TheFirstChangeAfterTheAgeBoundWritesBack) {
    TempDir dir;
    const FilePath db = dir / L"lib.db";
    Error e;
    std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
    int64_t now = 100;
    lib->setClock([&] { return now; });
    lib->add(L"/r/a", L"d1");
    now += DiskLibrary::kMaxPendingMillis - 1;
    lib->add(L"/r/b", L"d2");
    lib->remove(L"/r/unknown");  // not a change: no write-back
    EXPECT_EQ(0, rowCount(db));
    now += 1;
    lib->remove(L"/r/unknown");
    EXPECT_EQ(0, rowCount(db));
    lib->add(L"/r/c", L"d3");
    EXPECT_EQ(3, rowCount(db));

    // The next period starts with the next change.
    now += 10 * DiskLibrary::kMaxPendingMillis;
    lib->remove(L"/r/a");
    now += DiskLibrary::kMaxPendingMillis - 1;
    lib->add(L"/r/d", L"d4");
    EXPECT_EQ(3, rowCount(db));
    now += 1;
    lib->add(L"/r/e", L"d5");
    EXPECT_EQ(4, rowCount(db));
}

TEST(DiskLibrary, FlushOrCloseLeavesEveryWaitingChangeInTheFile) {
    for (bool flushFirst : {true, false}) {
        TempDir dir;
        const FilePath db = dir / L"lib.db";
        Error e;
        std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
        lib->setClock([] { return int64_t(0); });
        for (int i = 0; i < 300; ++i)
            lib->add(FilePath(L"/r/f" + std::to_wstring(i)), L"d" + std::to_wstring(i));
        lib->remove(L"/r/f0");
        EXPECT_EQ(0, rowCount(db));
        if (flushFirst) {
            lib->flush();
            EXPECT_EQ(299, rowCount(db));
        }
        lib.reset();
        EXPECT_EQ(299, rowCount(db)) << flushFirst;
        lib.reset(DiskLibrary::open(db, e));
        EXPECT_EQ(L"/r/f299", lib->findByDigest(L"D299"));
        EXPECT_EQ(L"", lib->digestOf(L"/r/f0"));
    }
}

TEST(DiskLibrary, RemovalBeforeAndAfterWriteBack) {
    TempDir dir;
    const FilePath db = dir / L"lib.db";
    Error e;
    std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
    lib->add(L"/r/a", L"d1");
    lib->remove(L"/r/a");
    EXPECT_EQ(L"", lib->findByDigest(L"d1"));
    lib->remove(L"/r/never");  // unknown: nothing counted
    lib->flush();
    EXPECT_EQ(0, rowCount(db));

    lib->add(L"/r/b", L"d2");
    lib->add(L"/r/c", L"d2");
    lib->flush();
    EXPECT_EQ(2, rowCount(db));
    EXPECT_EQ(L"/r/c", lib->findByDigest(L"d2"));
    // A path forgotten after its row was written loses the row too.
    lib->remove(L"/r/b");
    lib->flush();
    EXPECT_EQ(1, rowCount(db));
    lib.reset();
    lib.reset(DiskLibrary::open(db, e));
    EXPECT_EQ(L"", lib->digestOf(L"/r/b"));
    EXPECT_EQ(L"d2", lib->digestOf(L"/r/c"));
}
