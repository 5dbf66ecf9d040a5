// Path texts (joins, relations without regard to case, order, parts), UTF-8 conversions, folder
// listings.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {

// Checks path texts, text conversions and folder listings against fixed answers. The path and
// conversion tests work on literals and touch no disk, while the listing tests each fill a fresh
// TempDir and walk it with a FileCursor. A walk calls moveNext before it reads current and status,
// and goes on until moveNext returns false. As false stands for both the end and a failure, the
// tests then read the cursor's error to tell the two apart.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/kd_path_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The call needs an Error to fill, but nobody reads it: a failed clean-up does not fail
        // the test.
        Error err;
        fileDelete(FilePath(fromUtf8(path_)), err, true);
    }
    FilePath path() const { return FilePath(fromUtf8(path_)); }
    // The name as bytes, for the POSIX calls and streams that set up a test. Names that are not
    // valid UTF-8 can only be built from this form.
    std::string native() const { return path_; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content) {
    // The stream is a temporary and closes at the end of the statement, so the content is written
    // out before the caller lists the folder.
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

TEST(FilePathText, JoinRules) {
    struct Case {
        const wchar_t* l;
        const wchar_t* r;
        const wchar_t* joined;
    };
    // A join puts one separator between the sides, whether the left ends with one or the right
    // begins with one. A right side with a leading slash does not start again from the root, as it
    // would in std::filesystem: "/data" and "/b" give "/data/b". An empty side adds no separator.
    const Case cases[] = {
        {L"/data", L"x", L"/data/x"},
        {L"/data/", L"x", L"/data/x"},
        {L"/data", L"/b", L"/data/b"},
        {L"/data", L"", L"/data"},
        {L"", L"x", L"x"},
        {L"a", L"b/c", L"a/b/c"},
        {L"/", L"etc", L"/etc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ((FilePath(c.l) / FilePath(c.r)).wstring(), c.joined) << c.l << L" + " << c.r;
}

TEST(FilePathText, ChildAndRelativeIgnoreCase) {
    EXPECT_TRUE(FilePath(L"/Data/a").isChildOf(L"/data"));
    EXPECT_EQ(FilePath(L"/Data/a").relativeTo(L"/data").wstring(), L"a");
    // Case is ignored only for the comparison; what remains keeps the case of the path itself,
    // here "Sub".
    EXPECT_EQ(FilePath(L"/DATA/Sub/f.txt").relativeTo(L"/data").wstring(), L"Sub/f.txt");
    // "/Database" begins with the letters of "/Data", but a match has to end where a component
    // ends.
    EXPECT_FALSE(FilePath(L"/Database").isChildOf(L"/Data"));
    EXPECT_TRUE(FilePath(L"/Data").isChildOf(L"/data"));  // a path is its own child
    EXPECT_TRUE(FilePath(L"x").isChildOf(L""));
    EXPECT_FALSE(FilePath(L"/da").isChildOf(L"/data"));
    // The root already ends with its separator, so no further one is looked for after it.
    EXPECT_TRUE(FilePath(L"/a").isChildOf(L"/"));
    EXPECT_EQ(FilePath(L"/a/b").relativeTo(L"/").wstring(), L"a/b");
    EXPECT_TRUE(FilePath(L"/Data").relativeTo(L"/data").empty());
    // With an empty base nothing is cut off, not even the leading slash.
    EXPECT_EQ(FilePath(L"/x/y").relativeTo(L"").wstring(), L"/x/y");
    EXPECT_EQ(FilePath::relative(L"/x/y", L"/x").wstring(), L"y");
    // Non-ASCII letters fold too.
    EXPECT_TRUE(FilePath(L"/\u00c4rger/\u00d6l").isChildOf(L"/\u00e4rger"));

    // Collects each logged line as tag, bar and message, so that the warning can be compared as
    // one text.
    std::vector<std::wstring> warnings;
    setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
        [&](LogLevel, const std::wstring& tag, const std::wstring& msg) {
            warnings.push_back(tag + L"|" + msg);
        }));
    // A path outside the base gives the UNKNOWN marker and one warning, not an exception or an
    // empty path, which would mean the base itself.
    EXPECT_EQ(FilePath(L"/Database/x").relativeTo(L"/Data"), FilePath::UNKNOWN);
    setLogSink(nullptr);  // the sink refers to this test's locals
    // This may leave the test early, which is why the sink is taken out before it and not at the
    // end.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], L"kd.warn|Bad relative path [root]/Data, [path] /Database/x");
    EXPECT_EQ(FilePath::UNKNOWN.wstring(), L"???");
}

// Each text is followed by its length, where -1 means up to the terminating zero; the last
// argument turns on regard to case.
TEST(FilePathText, Ordering) {
    const wchar_t* abc = L"ABC";
    // With case ignored the first three letters are equal, and the shorter text sorts first.
    EXPECT_LT(comparePathText(abc, -1, L"abcd", -1, false), 0);
    EXPECT_EQ(comparePathText(abc, -1, L"abc", -1, false), 0);
    // With regard to case, 'A' (0x41) comes before 'a' (0x61).
    EXPECT_LT(comparePathText(abc, -1, L"abc", -1, true), 0);
    // The third letter decides, 'd' against 'c', although the second text is longer.
    EXPECT_GT(comparePathText(L"abd", 3, L"abcz", 4, false), 0);
    // The lengths of 3 cut off the differing fourth letters, so these are equal.
    EXPECT_EQ(comparePathText(L"abcX", 3, L"ABCY", 3, false), 0);
    // UTF-16 order: a character above U+FFFF (a surrogate pair) sorts before U+E000..U+FFFF.
    EXPECT_LT(comparePathText(L"\U0001F600", -1, L"\uFF21", -1, true), 0);
    // U+1F600 begins with the surrogate 0xD83D in UTF-16, and 0x4E00 is below that.
    EXPECT_LT(comparePathText(L"\u4e00", -1, L"\U0001F600", -1, true), 0);

    // "/A" and "/a" are one key to this order, so the four texts leave three entries.
    std::set<FilePath, FilePathLess> paths = {L"/b", L"/A", L"/a", L"/B/c"};
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_TRUE(FilePath(L"/Sync/X") == FilePath(L"/sync/x"));
    EXPECT_TRUE(FilePath(L"/a").isSameRoot(L"/b"));
    // An empty path has no root, so it shares none with "/b".
    EXPECT_FALSE(FilePath(L"").isSameRoot(L"/b"));
}

TEST(FilePathText, ComponentsNameParentExtension) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* parent;
        const wchar_t* ext;
    };
    // The extension runs from the last dot of the name and includes it, so "report.tar.gz" gives
    // ".gz" and "y." gives ".". A name whose only dot comes first is all extension, unlike in
    // std::filesystem. The root is its own name and has no parent.
    const Case cases[] = {
        {L"/a/b/report.tar.gz", L"report.tar.gz", L"/a/b", L".gz"},
        {L"/a", L"a", L"/", L""},
        {L"a", L"a", L"", L""},
        {L"dir/.profile", L".profile", L"dir", L".profile"},
        {L"x/y.", L"y.", L"x", L"."},
        {L"", L"", L"", L""},
        {L"/", L"/", L"", L""},
    };
    for (const Case& c : cases) {
        FilePath p(c.path);
        EXPECT_EQ(p.fileName().wstring(), c.name) << c.path;
        EXPECT_EQ(p.parentString().wstring(), c.parent) << c.path;
        EXPECT_EQ(p.extension(), c.ext) << c.path;
    }
    FilePath p(L"/sync/Docs/a.txt");
    std::vector<std::wstring> parts(p.begin(), p.end());
    // The root counts as a part of its own, before the first name.
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"/", L"sync", L"Docs", L"a.txt"}));
    // A doubled separator must not yield an empty part between the two names.
    FilePath r(L"Docs//a.txt");
    parts.assign(r.begin(), r.end());
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"Docs", L"a.txt"}));
    FilePath none;
    EXPECT_TRUE(none.begin() == none.end());
    // A text of 300 characters comes back as it is, with no prefix added.
    EXPECT_EQ(toLongPath(std::wstring(300, L'a').c_str()), std::wstring(300, L'a'));
}

TEST(TextConversions, Utf8BothWays) {
    // The three bytes carry the bits 0x4, 0x38 and 0x2D, which join to 0x4E2D.
    EXPECT_EQ(fromUtf8("abc\xE4\xB8\xAD"), L"abc\u4e2d");
    // The string holds five bytes, but conversion stops at the zero byte after "ab".
    EXPECT_EQ(fromAnsi(std::string("ab\0cd", 5)), L"ab");
    // 0xFF never occurs in UTF-8, so it becomes U+FFFD and decoding goes on with the next byte.
    // The literal is split because "b" would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(fromUtf8("a\xFF"
                       "b"),
              L"a\uFFFD"
              L"b");
    // Decoded loosely, these two bytes would give "/" (0x2F). The pair yields one replacement
    // character, so no separator can appear this way.
    EXPECT_EQ(fromUtf8("\xC0\xAF"), L"\uFFFD");  // overlong form
    EXPECT_EQ(toUtf8(L"\U0001F600x"), "\xF0\x9F\x98\x80x");
    EXPECT_EQ(fromUtf8(toUtf8(L"\U0001F600\u00e9")), L"\U0001F600\u00e9");
    EXPECT_TRUE(fromUtf8("").empty());
    // One unit for "a" and two for the surrogate pair, whatever the width of wchar_t.
    EXPECT_EQ(utf16Length(L"a\U0001F600"), 3u);
}

TEST(FileCursorListing, ListsFilesAndFoldersOnly) {
    TempDir dir;
    writeFile(dir.native() + "/file.txt", "12345");
    mkdir((dir.native() + "/sub").c_str(), 0755);
    // The link points to a folder, so a cursor that followed links would list it as 'D'; its
    // absence shows that the link itself is judged.
    ASSERT_EQ(symlink("/etc", (dir.native() + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir.native() + "/fifo").c_str(), 0600), 0);

    // A listing by types alone names the same entries with their types and reads no status
    // (the size stays unset) where the file system gives the type in the listing.
    for (bool typesOnly : {false, true}) {
        SCOPED_TRACE(typesOnly ? "types only" : "full status");
        FileCursor cursor(dir.path(), typesOnly);
        // There is no current entry until the first moveNext, and the marker says so.
        EXPECT_EQ(cursor.current, FilePath::UNKNOWN);
        std::set<std::wstring> seen;
        while (cursor.moveNext()) {
            seen.insert(cursor.current.fileName().wstring());
            const bool file = cursor.current.fileName() == FilePath(L"file.txt");
            EXPECT_EQ(cursor.status.type, file ? 'R' : 'D');
            if (!typesOnly) {
                EXPECT_EQ(cursor.status.size, file ? 5 : 0);
            }
        }
        // Tells a completed walk from one that broke off, as moveNext returns false for both.
        EXPECT_EQ(cursor.error.code(), 0);
        EXPECT_EQ(seen, (std::set<std::wstring>{L"file.txt", L"sub"}));
        EXPECT_FALSE(cursor.moveNext());
    }
}

// A file or folder whose name is not valid UTF-8 is not listed (no path names it), but kept
// with its name as the file system gives it and its type, so that its caller can report it; a
// link or a special file of such a name is passed over as any other.
TEST(FileCursorListing, NamesThatAreNotUtf8AreKeptAside) {
    TempDir dir;
    writeFile(dir.native() + "/ok.txt", "ok");
    // 0xE9 opens a three-byte sequence in UTF-8, but a dot follows it, so the name cannot be
    // decoded.
    writeFile(dir.native() + "/caf\xE9.txt", "latin-1");
    // The literal is split so that the "d" of "dir" is not read as a hex digit of the escape.
    mkdir((dir.native() + "/\xFF" "dir").c_str(), 0755);
    ASSERT_EQ(symlink("ok.txt", (dir.native() + "/\xFE" "link").c_str()), 0);
    for (bool typesOnly : {false, true}) {
        SCOPED_TRACE(typesOnly ? "types only" : "full status");
        FileCursor cursor(dir.path(), typesOnly);
        std::set<std::wstring> seen;
        while (cursor.moveNext()) seen.insert(cursor.current.fileName().wstring());
        EXPECT_EQ(cursor.error.code(), 0);
        EXPECT_EQ(seen, (std::set<std::wstring>{L"ok.txt"}));
        std::set<std::pair<std::string, int>> aside;
        // Gathered in a set because a folder gives its entries in no fixed order.
        for (const FileCursor::NotUtf8& e : cursor.notUtf8) aside.emplace(e.name, e.status.type);
        EXPECT_EQ(aside, (std::set<std::pair<std::string, int>>{{"caf\xE9.txt", 'R'},
                                                                {"\xFF" "dir", 'D'}}));
    }
}

TEST(FileCursorListing, EmptyAndMissingFolders) {
    TempDir dir;
    FileCursor empty(dir.path());
    EXPECT_FALSE(empty.moveNext());
    // An empty folder is a normal end, not an error.
    EXPECT_EQ(empty.error.code(), 0);

    // What could not be done, the folder, and why, under the code of the failed call.
    writeFile(dir.native() + "/file.txt", "not a folder");
    const struct {
        const wchar_t* name;
        int code;
    } cases[] = {{L"nothing", 21000002}, {L"file.txt", 21000003}};
    for (const auto& c : cases) {
        const FilePath path = dir.path() / FilePath(c.name);
        FileCursor cursor(path);
        EXPECT_FALSE(cursor.moveNext());
        EXPECT_EQ(cursor.error.code(), c.code);
        EXPECT_EQ(cursor.error.message(), builtinString(kTextWalkFailed) + path.wstring() + L": " +
                                              systemErrorText(c.code - kErrorFileSystemBase));
        EXPECT_FALSE(cursor.moveNext());  // stays failed
    }
}

TEST(FileCursorListing, EntriesThatVanishAfterTheListingAreSkipped) {
    TempDir dir;
    const std::vector<std::string> names{"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const auto& n : names) writeFile(dir.native() + "/" + n, "x");

    FileCursor cursor(dir.path());
    ASSERT_TRUE(cursor.moveNext());  // the folder's entries are read in one go
    // Which of the four comes first is up to the file system, so the test keeps whichever it was
    // and deletes the other three.
    const std::string first = cursor.current.fileName().native();
    for (const auto& n : names) {
        if (n != first) {
            ASSERT_EQ(unlink((dir.native() + "/" + n).c_str()), 0);
        }
    }
    // The three names were already read but their files are gone. Each is passed over, and the
    // walk ends without an error.
    EXPECT_FALSE(cursor.moveNext());
    EXPECT_EQ(cursor.error.code(), 0) << cursor.error.describe();
}
