// File infos made of plain values: defaults, a null info, the meta clone they own, and the
// digests they keep.
#include <gtest/gtest.h>

#include <cwctype>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/FileInfo.h"

using namespace kalder;

namespace {
// Number of CountedMeta objects now alive; it must be back at 0 when the ownership test ends.
int gAlive = 0;
class CountedMeta : public DiskMeta {
public:
    CountedMeta(uint64_t a, uint64_t b) : DiskMeta(a, b) { ++gAlive; }
    ~CountedMeta() override { --gAlive; }
    // Goes through the counting constructor. A compiler-made copy would not raise the count but
    // would still lower it when destroyed.
    FileMeta* clone() const override { return new CountedMeta(fileIndex(), lastWriteTime()); }
};
}  // namespace

TEST(FileInfoValues, DefaultsAndNullInfo) {
    // The braces matter: with parentheses this line would declare a function instead of a
    // variable.
    FileInfoFields fromNull{FileInfoPtr()};
    EXPECT_TRUE(fromNull.path.empty());
    EXPECT_EQ('?', fromNull.type);
    // An unknown size is -1, which keeps it apart from an empty file of size 0.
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
        // One is the local meta, the other the clone made by create(). The fields add none, as
        // they hold a plain pointer.
        EXPECT_EQ(2, gAlive);
        EXPECT_NE(&meta, info->meta());
        // These fields borrow the meta from info, so back.meta must not be used after the reset
        // below.
        FileInfoFields back(info);
        EXPECT_EQ(info->meta(), back.meta);  // the pointer itself, no copy
        EXPECT_EQ(L"a/b", back.path.wstring());
        info.reset();
        // The clone went with its info, though back still exists; the local meta is untouched.
        EXPECT_EQ(1, gAlive);
        EXPECT_EQ(3u, meta.fileIndex());
    }
    EXPECT_EQ(0, gAlive);
}

namespace {
// The same 40 digits in two spellings that differ only in the case of the letters.
const wchar_t kLowerSha[] = L"0123456789abcdef0123456789abcdef01234567";
const wchar_t kUpperSha[] = L"0123456789ABCDEF0123456789ABCDEF01234567";
}  // namespace

TEST(DigestValues, EveryTextReadsBackAsItWasGiven) {
    struct Case {
        const wchar_t* text;
        // Expected isSha1(): true only for exactly 40 hex digits whose letters, if there are any,
        // share one case.
        bool sha1;
    };
    const Case cases[] = {
        {L"", false},
        {kLowerSha, true},
        {kUpperSha, true},
        {L"0123456789012345678901234567890123456789", true},    // digits only
        {L"0123456789aBcdef0123456789abcdef01234567", false},   // letters of both cases
        {L"900150983cd24fb0d6963f7d28e17f72", false},           // 32 digits (another algorithm)
        {L"0123456789abcdef0123456789abcdef012345678", false},  // 41 digits
        {L"0123456789abcdef0123456789abcdef0123456g", false},   // 40, one not a digit
        {L"0123456789abcdef0123456789abcdef0123456\u00e9", false},
        {L"d1", false},
    };
    for (const Case& c : cases) {
        const DigestValue d(c.text);
        EXPECT_EQ(std::wstring(c.text), d.str()) << c.text;
        EXPECT_EQ(c.sha1, d.isSha1()) << c.text;
        EXPECT_EQ(std::wcslen(c.text), d.size()) << c.text;
        EXPECT_EQ(c.text[0] == 0, d.empty()) << c.text;
        EXPECT_EQ(toUtf8(c.text), d.utf8()) << c.text;
        EXPECT_EQ(lowerAsciiDigest(c.text), d.lowerStr()) << c.text;
        EXPECT_EQ(L"[" + std::wstring(c.text), L"[" + d) << c.text;
        EXPECT_TRUE(d == c.text) << c.text;
        EXPECT_TRUE(d == DigestValue(std::wstring(c.text))) << c.text;
        // Copies, moves and swaps carry the text along.
        DigestValue copy = d;
        DigestValue moved = std::move(copy);
        // A digest that was moved from must be empty, not merely in some valid state.
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(std::wstring(c.text), moved.str());
        DigestValue other(L"other");
        // The swap pairs a short plain text with each row, so digests of both kinds change places.
        other.swap(moved);
        EXPECT_EQ(L"other", moved.str());
        EXPECT_EQ(std::wstring(c.text), other.str());
        other = DigestValue();
        EXPECT_TRUE(other.empty());
    }
}

TEST(DigestValues, EqualityKeepsCaseAndTheOrderIsTheTexts) {
    const std::wstring texts[] = {L"",     kLowerSha, kUpperSha,
                                  L"0123456789abcdef0123456789abcdef01234568",
                                  L"0123456789aBcdef0123456789abcdef01234567",
                                  L"0123456789abcdef0123456789abcdef0123456g",
                                  L"d1",   L"D1"};
    // Takes each of the 8 texts against all 8, itself included, so both directions of a pair are
    // checked.
    for (const auto& a : texts)
        for (const auto& b : texts) {
            const DigestValue da(a), db(b);
            EXPECT_EQ(a == b, da == db) << a << L" / " << b;
            EXPECT_EQ(a == b, da == b) << a << L" / " << b;
            // The string's compare() promises only a sign, so it is reduced to -1, 0 or 1, the
            // exact values expected of the digest. For kUpperSha against kLowerSha the first
            // difference is 'A' (65) against 'a' (97), which gives -1.
            const int textOrder = a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
            EXPECT_EQ(textOrder, da.compare(db)) << a << L" / " << b;
            std::wstring la = a, lb = b;
            // Folds copies, as a and b are still needed unchanged. "d1" and "D1" are unequal above
            // but the same here, and so are the lower, upper and mixed spellings of the 40 digits.
            for (auto* s : {&la, &lb})
                for (auto& ch : *s) ch = static_cast<wchar_t>(std::towlower(ch));
            EXPECT_EQ(la == lb, da.sameIgnoringCase(db)) << a << L" / " << b;
        }
}

TEST(DigestValues, InfosAndEntriesKeepWhatTheyWereGiven) {
    // One lower-case and one upper-case SHA-1, a 32-digit digest and an empty one, so the spelling
    // must survive whether or not the text counts as SHA-1.
    for (const wchar_t* text : {kLowerSha, kUpperSha, L"900150983cd24fb0d6963f7d28e17f72", L""}) {
        FileInfoFields f;
        f.path = L"a";
        f.type = 'R';
        f.digest = text;
        FileInfoPtr info = MutableFileInfo::create(f);
        EXPECT_EQ(std::wstring(text), info->digest().str());
        // The entry is made from one side only; the other is null.
        BaselineEntryPtr entry = BaseFileInfo::fromSides(info, nullptr);
        EXPECT_EQ(std::wstring(text), entry->digest.str());
        // Closes the circle: the info built back from the entry must still give the text as first
        // written, with no change of case.
        EXPECT_EQ(std::wstring(text), BaseFileInfo(entry, false).digest().str());
    }
}
