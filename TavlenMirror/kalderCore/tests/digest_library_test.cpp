// File digests (with their pauses and failures) and the digest library's write-back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kalderCore/public/common/CpuThrottle.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/DigestCache.h"
#include "kalderCore/public/common/TextConv.h"
#include "MemoryRepository.h"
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
    // Files hashed while their next bytes are read: every byte counted once, in order.
    for (size_t size : {size_t{64} << 20, (size_t{64} << 20) + 12345, (size_t{65} << 20) + 1}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 13));
        kalder_test::writeFile(dir / L"big", content);
        EXPECT_EQ(kalder::testing::sha1Hex(content), Sha1Digest::create(dir / L"big")->digest(e))
            << size;
    }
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
    // The path and the reason, one colon between them.
    EXPECT_EQ(builtinString(9) + (dir / L"missing").wstring() + L": No such file or directory",
              m.message());
}

// A large file read whole is read again only once it changed.  The clock of the reading is
// set here: a file changed before the reading started is remembered, one changed in the same
// clock tick is not (a write right after the reading could keep its times).
TEST(Sha1Digest, ALargeFileIsReadAgainOnlyOnceItChanged) {
    TempDir dir;
    DigestMemory::clear();
    const FilePath path = dir / L"large";
    std::string content(DigestMemory::kMinSize + 5, 'a');
    kalder_test::writeFile(path, content);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.native().c_str(), &st));
    struct timespec clock = st.st_ctim;
    DigestMemory::setClock([&clock] { return clock; });
    const std::wstring first = kalder::testing::sha1Hex(content);
    Error e;
    // Changed in the tick of its reading: not remembered.
    EXPECT_EQ(first, Sha1Digest::create(path)->digest(e));
    EXPECT_EQ(L"", DigestMemory::lookup(path));
    clock.tv_sec += 1;
    EXPECT_EQ(first, Sha1Digest::create(path)->digest(e));
    EXPECT_EQ(first, DigestMemory::lookup(path));
    // The same size and modification time with other bytes: the change time tells.
    content[7] = 'b';
    {
        const int fd = ::open(path.native().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(1, ::pwrite(fd, "b", 1, 7));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(0, ::futimens(fd, times));
        ::close(fd);
    }
    EXPECT_EQ(L"", DigestMemory::lookup(path));
    EXPECT_EQ(kalder::testing::sha1Hex(content), Sha1Digest::create(path)->digest(e));
    // Another file put at the name is another file.
    const FilePath other = dir / L"other";
    kalder_test::writeFile(other, content);
    clock.tv_sec += 100;
    EXPECT_EQ(kalder::testing::sha1Hex(content), Sha1Digest::create(path)->digest(e));
    ASSERT_EQ(0, ::rename(other.native().c_str(), path.native().c_str()));
    EXPECT_EQ(L"", DigestMemory::lookup(path));
    // A small file is read every time.
    kalder_test::writeFile(dir / L"small", "abc");
    EXPECT_EQ(kalder::testing::sha1Hex("abc"), Sha1Digest::create(dir / L"small")->digest(e));
    EXPECT_EQ(L"", DigestMemory::lookup(dir / L"small"));
    EXPECT_EQ(0, e.code());
    DigestMemory::setClock(nullptr);
    DigestMemory::clear();
}

// A listed file can be replaced by a pipe (or a link to one) before it is read.  Opening a pipe
// for reading waits for a writer, with no end and deaf to cancel: the digest must fail instead.
// A folder keeps the failure its first read gives.
TEST(Sha1Digest, APathThatIsNoFileWhenOpenedFailsAtOnce) {
    TempDir dir;
    const std::string pipe = (dir / L"pipe").native();
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    ASSERT_EQ(0, ::symlink(pipe.c_str(), (dir / L"link-to-pipe").native().c_str()));
    ASSERT_EQ(0, ::mkdir((dir / L"folder").native().c_str(), 0700));
    struct Case {
        const wchar_t* name;
        int code;
    };
    const Case cases[] = {{L"pipe", 12000002}, {L"link-to-pipe", 12000002}, {L"folder", EISDIR}};
    for (const Case& c : cases) {
        auto digest = Sha1Digest::create(dir / c.name);
        auto result = std::async(std::launch::async, [digest] {
            Error e;
            std::wstring text = digest->digest(e);
            return std::make_pair(text, e.code());
        });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Let the stuck reader go: a writer that comes and leaves ends its wait.
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << "the digest of " << toUtf8(c.name) << " waits for a writer";
        }
        const auto got = result.get();
        EXPECT_EQ(L"", got.first) << toUtf8(c.name);
        EXPECT_EQ(c.code, got.second) << toUtf8(c.name);
    }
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

// A large file is hashed on another thread while its next pieces are read: a cancel in the
// middle, with pieces still waiting to be hashed, ends the digest as cancelled, and the next
// digest of the same file is whole.
TEST(Sha1Digest, ACancelWhileALargeFileIsHashedLeavesNothingBehind) {
    TempDir dir;
    std::string content(size_t{64} << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 20));
    kalder_test::writeFile(dir / L"big", content);
    for (int cancelAt : {1, 30, 700}) {
        auto digest = Sha1Digest::create(dir / L"big");
        int pauses = 0;
        CCpuloader::setSleeper([&](int) {
            if (++pauses == cancelAt) digest->cancel();
        });
        CCpuloader::setLogWriter([](const std::wstring&) {});
        CCpuloader::cpuLoad = 0.5f;
        Error e;
        EXPECT_EQ(L"", digest->digest(e)) << cancelAt;
        EXPECT_EQ(12000001, e.code()) << cancelAt;
        CCpuloader::cpuLoad = 0.0f;
        CCpuloader::setSleeper(nullptr);
        CCpuloader::setLogWriter(nullptr);
    }
    Error e;
    EXPECT_EQ(kalder::testing::sha1Hex(content), Sha1Digest::create(dir / L"big")->digest(e));
    DigestMemory::clear();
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

namespace {
// Writes rows straight into a library's table, as an older or damaged file may hold them.
void writeRows(const FilePath& db, const std::vector<std::pair<std::string, std::string>>& rows) {
    sqlite3* h = nullptr;
    sqlite3_open(db.toUtf8().c_str(), &h);
    sqlite3_exec(h,
                 "CREATE TABLE IF NOT EXISTS _kd_disk_library_ (_path_ TEXT NOT NULL PRIMARY KEY "
                 "COLLATE NOCASE, _dgst_ TEXT NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO _kd_disk_library_ VALUES (?, ?);", -1, &st,
                       nullptr);
    for (const auto& row : rows) {
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, row.first.data(), static_cast<int>(row.first.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, row.second.data(), static_cast<int>(row.second.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
}

std::string digestInFile(const FilePath& db, const std::string& path) {
    sqlite3* h = nullptr;
    sqlite3_open(db.toUtf8().c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT _dgst_ FROM _kd_disk_library_ WHERE _path_ = ?;", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

const std::wstring kSha = L"a9993e364706816aba3e25717850c26c9cd0d89d";
const std::wstring kShaUpper = L"A9993E364706816ABA3E25717850C26C9CD0D89D";
}  // namespace

// Digests of every shape come back as they were kept (lower-cased), before the write-back,
// after it and from the file, and are found whatever the case of the question.
TEST(DiskLibrary, DigestsOfEveryShapeComeBackAsKept) {
    struct Case {
        const wchar_t* given;
        const wchar_t* kept;
    };
    const Case cases[] = {
        {L"a9993e364706816aba3e25717850c26c9cd0d89d", L"a9993e364706816aba3e25717850c26c9cd0d89d"},
        {L"86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8", L"86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
        {L"da39a3ee5e6b4b0d3255BFEF95601890afd80709", L"da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {L"0000000000000000000000000000000000000000", L"0000000000000000000000000000000000000000"},
        {L"g9993e364706816aba3e25717850c26c9cd0d89d", L"g9993e364706816aba3e25717850c26c9cd0d89d"},
        {L"A9993E364706816ABA3E25717850C26C9CD0D89", L"a9993e364706816aba3e25717850c26c9cd0d89"},
        {L"a9993e364706816aba3e25717850c26c9cd0d89d0",
         L"a9993e364706816aba3e25717850c26c9cd0d89d0"},
        {L" a9993e364706816aba3e25717850c26c9cd0d89", L" a9993e364706816aba3e25717850c26c9cd0d89"},
        {L"Ä-Digest", L"Ä-digest"},
        {L"", L""},
    };
    TempDir dir;
    const FilePath db = dir / L"lib.db";
    Error e;
    std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
    int i = 0;
    for (const Case& c : cases) lib->add(FilePath(L"/r/f" + std::to_wstring(i++)), c.given);
    for (int round = 0; round < 3; ++round) {
        if (round == 1) lib->flush();
        if (round == 2) lib.reset(DiskLibrary::open(db, e));
        ASSERT_NE(nullptr, lib);
        i = 0;
        for (const Case& c : cases) {
            const FilePath path(L"/r/f" + std::to_wstring(i++));
            EXPECT_EQ(c.kept, lib->digestOf(path)) << c.given << " round " << round;
            EXPECT_EQ(path.wstring(), lib->findByDigest(c.given)) << c.given;
            EXPECT_EQ(path.wstring(), lib->findByDigest(lowerAsciiDigest(c.given))) << c.given;
        }
        EXPECT_EQ(L"", lib->findByDigest(L"b9993e364706816aba3e25717850c26c9cd0d89d"));
        EXPECT_EQ(L"", lib->findByDigest(L"never-added"));
    }
    EXPECT_EQ("86f7e437faa5a7fce15d1ddcb9eaeaea377667b8", digestInFile(db, "/r/f1"));
    EXPECT_EQ("g9993e364706816aba3e25717850c26c9cd0d89d", digestInFile(db, "/r/f4"));
}

// Rows that no write-back of the library makes (damaged or from elsewhere) are kept and
// answered as they stand, with their digest text unchanged; none is read beyond its end.
TEST(DiskLibrary, RowsOfAnyShapeInTheFileAreAnsweredAsTheyStand) {
    TempDir dir;
    const FilePath db = dir / L"lib.db";
    const std::string upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    writeRows(db, {{"/r/short", "a9993e"},
                   {"/r/long", "a9993e364706816aba3e25717850c26c9cd0d89d00"},
                   {"/r/badhex", "z9993e364706816aba3e25717850c26c9cd0d89d"},
                   {"/r/upper", upper},
                   {"/r/empty", ""},
                   {"/r/\xc3\xa4\xf0\x9f\x98\x80", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                   {"", "1111111111111111111111111111111111111111"},
                   // Not UTF-8: read as the text conversion reads them.
                   {"/r/bad\xff\xc0\xaf", "a9993e364706816aba3e25717850c26c9cd0d8\xed\xa0"},
                   {"/r/cut\xe4\xb8", "\xf4\x90\x80\x80"},
                   {std::string("/r/nul\0after", 12), std::string("2222\0tail", 9)}});
    Error e;
    std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
    ASSERT_NE(nullptr, lib) << e.describe();
    EXPECT_EQ(L"a9993e", lib->digestOf(L"/r/short"));
    EXPECT_EQ(L"/r/short", lib->findByDigest(L"A9993E"));
    EXPECT_EQ(L"a9993e364706816aba3e25717850c26c9cd0d89d00", lib->digestOf(L"/R/LONG"));
    EXPECT_EQ(L"z9993e364706816aba3e25717850c26c9cd0d89d", lib->digestOf(L"/r/badhex"));
    EXPECT_EQ(L"/r/badhex", lib->findByDigest(L"z9993e364706816aba3e25717850c26c9cd0d89d"));
    // An upper-case row keeps its text; a question is lower-cased, so it does not meet it.
    EXPECT_EQ(fromUtf8(upper), lib->digestOf(L"/r/upper"));
    EXPECT_EQ(L"", lib->findByDigest(fromUtf8(upper)));
    EXPECT_EQ(L"", lib->digestOf(L"/r/empty"));
    EXPECT_EQ(L"/r/empty", lib->findByDigest(L""));
    EXPECT_EQ(L"/r/\u00e4\U0001F600",
              lib->findByDigest(L"da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    EXPECT_EQ(L"da39a3ee5e6b4b0d3255bfef95601890afd80709", lib->digestOf(L"/R/\u00c4\U0001F600"));
    EXPECT_EQ(L"", lib->findByDigest(L"1111111111111111111111111111111111111111"));
    EXPECT_EQ(L"1111111111111111111111111111111111111111", lib->digestOf(FilePath()));
    const std::wstring bad = fromUtf8("/r/bad\xff\xc0\xaf");
    const std::wstring badDigest = fromUtf8("a9993e364706816aba3e25717850c26c9cd0d8\xed\xa0");
    EXPECT_EQ(badDigest, lib->digestOf(FilePath(bad)));
    EXPECT_EQ(bad, lib->findByDigest(badDigest));
    EXPECT_EQ(fromUtf8("/r/cut\xe4\xb8"), lib->findByDigest(fromUtf8("\xf4\x90\x80\x80")));
    EXPECT_EQ(L"2222", lib->digestOf(L"/r/nul"));
    EXPECT_EQ(L"/r/nul", lib->findByDigest(L"2222"));
}

// Each path is held once for both directions: a path's text outlives its forgetting while a
// digest still names it, paths that differ only in case are one entry whose digest side keeps
// each text as added, and any wide character comes back unchanged.
TEST(DiskLibrary, PathTextsAreSharedAndComeBackExactly) {
    TempDir dir;
    const FilePath db = dir / L"lib.db";
    Error e;
    std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
    lib->add(L"/r/Mixed.TXT", kSha);
    lib->flush();
    lib->remove(L"/R/mixed.txt");
    lib->flush();
    EXPECT_EQ(L"", lib->digestOf(L"/r/Mixed.TXT"));
    EXPECT_EQ(L"/r/Mixed.TXT", lib->findByDigest(kShaUpper));  // the written pair stays
    EXPECT_EQ(0, rowCount(db));

    // Re-added with another digest: the path answers the new one, both digests name it.
    lib->add(L"/r/p", kSha);
    lib->flush();
    lib->add(L"/r/p", L"da39a3ee5e6b4b0d3255bfef95601890afd80709");
    lib->flush();
    EXPECT_EQ(L"da39a3ee5e6b4b0d3255bfef95601890afd80709", lib->digestOf(L"/r/p"));
    EXPECT_EQ(L"/r/p", lib->findByDigest(kSha));
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", digestInFile(db, "/r/p"));
    EXPECT_EQ(1, rowCount(db));

    // One entry for /r/A and /r/a; the digests keep each text as added.
    lib->add(L"/r/A", L"d1");
    lib->add(L"/r/a", L"d2");
    EXPECT_EQ(L"d2", lib->digestOf(L"/r/A"));
    EXPECT_EQ(L"/r/A", lib->findByDigest(L"d1"));
    EXPECT_EQ(L"/r/a", lib->findByDigest(L"d2"));
    lib->remove(L"/r/a");
    EXPECT_EQ(L"", lib->findByDigest(L"d2"));
    lib->add(L"/r/a", L"d2");
    lib.reset();
    EXPECT_EQ("d2", digestInFile(db, "/r/A"));
    EXPECT_EQ(2, rowCount(db));

    const std::wstring odd[] = {
        std::wstring(L"/r/\u00e4\u00df\u4e2d"),
        std::wstring(L"/r/\U0001F600\U0010FFFF"),
        std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)) + L"x",
        std::wstring(1, static_cast<wchar_t>(-1)) +
            std::wstring(1, static_cast<wchar_t>(0x3FFFFFF)),
        std::wstring(L"/r/nul\0x", 8),
        std::wstring(300, L'\u00e9'),
    };
    lib.reset(DiskLibrary::open(db, e));
    int i = 0;
    for (const std::wstring& path : odd) lib->add(FilePath(path), L"e" + std::to_wstring(i++));
    i = 0;
    for (const std::wstring& path : odd) {
        EXPECT_EQ(path, lib->findByDigest(L"e" + std::to_wstring(i)));
        EXPECT_EQ(L"e" + std::to_wstring(i++), lib->digestOf(FilePath(path)));
    }
    EXPECT_EQ(L"e0", lib->digestOf(L"/R/\u00c4\u00df\u4e2d"));  // folded like every path
    EXPECT_EQ(L"e5", lib->digestOf(FilePath(std::wstring(300, L'\u00c9'))));
}

// The rows read at opening are in place before the first call of any kind, whatever that call
// changes, and a library closed without calls leaves its rows as they were.
TEST(DiskLibrary, RowsReadAtOpeningComeBeforeTheFirstCall) {
    const std::string a = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string b = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    const std::wstring c = L"86f7e437faa5a7fce15d1ddcb9eaeaea377667b8";
    struct Case {
        const char* name;
        std::function<void(DiskLibrary&)> first;
        std::function<void(DiskLibrary&)> check;
        std::string p1InFile;
        std::string p2InFile;
    };
    const Case cases[] = {
        {"none", [](DiskLibrary&) {}, [](DiskLibrary&) {}, a, b},
        {"flush", [](DiskLibrary& l) { l.flush(); }, [](DiskLibrary&) {}, a, b},
        {"add over a row", [&](DiskLibrary& l) { l.add(L"/r/P1", c); },
         [&](DiskLibrary& l) {
             EXPECT_EQ(c, l.digestOf(L"/r/p1"));
             EXPECT_EQ(L"/r/p1", l.findByDigest(fromUtf8(a)));  // the row's pair stays
             EXPECT_EQ(L"/r/P1", l.findByDigest(c));
         },
         toUtf8(c), b},
        {"remove", [](DiskLibrary& l) { l.remove(L"/r/p2"); },
         [&](DiskLibrary& l) {
             EXPECT_EQ(L"", l.digestOf(L"/r/p2"));
             EXPECT_EQ(L"/r/p2", l.findByDigest(fromUtf8(b)));  // the row's pair stays
         },
         a, "<none>"},
        {"digestOf", [&](DiskLibrary& l) { EXPECT_EQ(fromUtf8(b), l.digestOf(L"/R/P2")); },
         [](DiskLibrary&) {}, a, b},
        {"findByDigest", [&](DiskLibrary& l) { EXPECT_EQ(L"/r/p1", l.findByDigest(fromUtf8(a))); },
         [](DiskLibrary&) {}, a, b},
    };
    for (const Case& t : cases) {
        TempDir dir;
        const FilePath db = dir / L"lib.db";
        writeRows(db, {{"/r/p1", a}, {"/r/p2", b}});
        Error e;
        std::unique_ptr<DiskLibrary> lib(DiskLibrary::open(db, e));
        ASSERT_NE(nullptr, lib) << t.name;
        t.first(*lib);
        t.check(*lib);
        lib.reset();
        EXPECT_EQ(t.p1InFile, digestInFile(db, "/r/p1")) << t.name;
        EXPECT_EQ(t.p2InFile, digestInFile(db, "/r/p2")) << t.name;
    }

    // A file that is no database still fails at opening.
    TempDir dir;
    kalder_test::writeFile(dir / L"lib.db", std::string(4096, 'x'));
    Error e;
    EXPECT_EQ(nullptr, DiskLibrary::open(dir / L"lib.db", e));
    EXPECT_NE(0, e.code());
}
