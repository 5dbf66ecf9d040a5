// The history file as the UI reads it, byte for byte, after runs that arrive out of clock
// order, replace records and collapse equal ones; members read as numbers; damaged files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "history_fixture.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/SyncHistory.h"

using namespace kalder;
using kalder_test::HistoryFileTest;
using kalder_test::patchOf;
using kalder_test::resultOf;

namespace {

// One element of the file; every argument is the member's text as it stands in the file.
std::string element(const std::string& syncId, const std::string& syncTime,
                    const std::string& from, const std::string& op, const std::string& path,
                    const std::string& second, const std::string& type, const std::string& size,
                    const std::string& patched, const std::string& code,
                    const std::string& message) {
    const std::pair<const char*, std::string> members[] = {
        {"sync_id", syncId}, {"sync_time", syncTime}, {"from", from},
        {"op", op},          {"path", path},          {"path_2nd", second},
        {"type", type},      {"size", size},          {"patched_time", patched},
        {"err_code", code},  {"err_msg", message},
    };
    std::string out = "    {\n";
    for (const auto& m : members) {
        if (out.size() > 6) out += ",\n";
        out += std::string("        \"") + m.first + "\": \"" + m.second + "\"";
    }
    return out + "\n    }";
}

class HistoryFormatTest : public HistoryFileTest {
protected:
    HistoryFormatTest() { now_ = 5000; }
};

TEST_F(HistoryFormatTest, RunsOutOfClockOrderReplacedAndCollapsedRecordsGiveTheSameBytes) {
    auto h = open();
    PatchResultMap first;
    first[patchOf('L', '+', L"dir/\xe9t\xe9.txt")] = resultOf(900);
    first[patchOf('R', '~', L"\x65b0/\x30d5\x30a1\x30a4\x30eb", L"old/x", 'R', 0)] = resultOf(950);
    first[patchOf('L', '-', L"tab\tq\"b\\s\U0001F600", L"", 'D', 0)] =
        resultOf(800, 10008888, L"disk \"full\"\n");
    // Equal in time, chain and path but for case: one is written, the first by key.
    first[patchOf('L', '+', L"a&B")] = resultOf(700);
    first[patchOf('L', '+', L"A&b")] = resultOf(700);
    h->addResults(12, first);
    now_ = 4000;  // the clock went back
    PatchResultMap other;
    other[patchOf('B', '=', L"z", L"Z", '?', -1)] = resultOf(-3);
    h->addResults(3, other);
    h->write();
    now_ = 6000;
    PatchResultMap retry;  // replaces the record of a path written before
    retry[patchOf('R', '^', L"dir/\xe9t\xe9.txt")] = resultOf(990, 999, L"\x7f\x01");
    h->addResults(12, retry);
    h->write();

    const std::string expected =
        "[\n" +
        element("12", "6000", "82", "94", "dir\\/\xe9t\xe9.txt", "", "82", "5", "990", "999",
                "\x7f\\u0001") +
        ",\n" +
        element("12", "5000", "82", "126", "\\u65B0\\/\\u30D5\\u30A1\\u30A4\\u30EB",
                "old\\/x", "82", "0", "950", "0", "") +
        ",\n" +
        element("12", "5000", "76", "45", "tab\\tq\\\"b\\\\s\\uD83D\\uDE00", "", "68", "0",
                "800", "10008888", "disk \\\"full\\\"\\n") +
        ",\n" + element("12", "5000", "76", "43", "A&b", "", "82", "5", "700", "0", "") +
        ",\n" + element("3", "4000", "66", "61", "z", "", "63", "-1", "-3", "0", "") + "\n]\n";
    EXPECT_EQ(expected, text());
    EXPECT_EQ(5u, h->size()) << "the collapsed record is not held once written";
    ASSERT_EQ(5u, h->records().size());

    // Read back and written again, the file stays as it is.
    h.reset();
    EXPECT_EQ(expected, text());
    auto again = open();
    EXPECT_EQ(5u, again->size());  // the collapsed record was never written
    again->write();
    EXPECT_EQ(expected, text());
}

TEST_F(HistoryFormatTest, MembersReadAsNumbersTheWayAStreamReadsThem) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const struct {
        const char* text;
        int64_t size;
    } cases[] = {
        {"12", 12},
        {"-7", -7},
        {"007", 7},
        {"-0", 0},
        {" 9 ", 9},
        {"\\t\\n9\\r", 9},
        {"+5", 5},
        {"999999999999999999", 999999999999999999},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", 0},  // out of range: the default
        {"00000000000000000000042", 42},
        {"1e3", 0},
        {"1.5", 0},
        {"0x10", 0},
        {"5 5", 0},
        {"--5", 0},
        {"-", 0},
        {"", 0},
        {"\\u0660", 0},  // a digit of another script is no digit here
    };
    for (const auto& c : cases) {
        writeText(std::string("[{\"size\": \"") + c.text + "\", \"from\": \"2147483648\"," +
                  " \"type\": \"-2147483648\"}]");
        auto records = open()->records();
        ASSERT_EQ(1u, records.size()) << c.text;
        EXPECT_EQ(c.size, records[0].size) << c.text;
        EXPECT_EQ(0, records[0].from);  // beyond 32 bits
        EXPECT_EQ(std::numeric_limits<int32_t>::min(), records[0].type);
    }
}

TEST_F(HistoryFormatTest, ElementsAndMembersOfAnyShapeReadAsTheirDefaults) {
    // The root may be an object; an element that is no object is a record of defaults; a
    // member repeated counts as its last readable text; nested values and other names are
    // passed over, whatever they hold.
    writeText(
        "{\"a\": {\"sync_id\": \"4\", \"path\": \"x\", \"size\": \"1\", \"size\": \"2\","
        " \"size\": {\"size\": \"3\"}, \"deep\": [[[{\"k\": [1, true, null]}]]],"
        " \"sync_\\u0069d\": 5},"
        " \"b\": [\"not\", \"an\", \"object\"],"
        " \"c\": {\"sync_id\": \"4\", \"path\": null, \"err_msg\": true, \"type\": false}}");
    auto records = open()->records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(0, records[0].sync_id);  // the element that is no object
    EXPECT_EQ(L"", records[0].path.wstring());
    EXPECT_EQ('?', records[0].type);
    EXPECT_EQ(4, records[1].sync_id);  // null is no text, true its word, false no number
    EXPECT_EQ(L"", records[1].path.wstring());
    EXPECT_EQ(L"true", records[1].err_msg);
    EXPECT_EQ('?', records[1].type);
    EXPECT_EQ(5, records[2].sync_id);  // an escaped name is still the name
    EXPECT_EQ(L"x", records[2].path.wstring());
    EXPECT_EQ(2, records[2].size);
}

TEST_F(HistoryFormatTest, ADamagedFileOpensEmptyAndIsWrittenAnew) {
    const std::string whole =
        "[\n    {\"sync_id\": \"1\", \"path\": \"a\\u00e9\\uD83D\\uDE00\\\"\"},\n"
        "    {\"sync_id\": \"2\", \"path\": \"b\", \"n\": [1, {\"x\": -2.5e3}]}\n]";
    // Every cut of the document short of its end is broken.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        writeText(whole.substr(0, cut));
        EXPECT_EQ(0u, open()->size()) << cut;
    }
    writeText(whole);
    EXPECT_EQ(2u, open()->size());

    const char* const broken[] = {
        "[{\"path\": \"a\"}] x",                     // text after the document
        "[{\"path\": \"a\\q\"}]",                    // unknown escape
        "[{\"path\": \"a\\u12G4\"}]",                // bad hexadecimal digit
        "[{\"path\": \"a\\uD83D\\u12\"}]",           // a short second half
        "[{\"path\": \"a\x01\"}]",                   // a raw control character
        "[{\"path\" \"a\"}]",                        // no colon
        "[{\"path\": \"a\",}]",                      // a comma before the end
        "[{\"path\": tru}]",                         // no such word
        "[{path: \"a\"}]",                           // a name without quotes
    };
    // Values nest at most 32 levels below the root.
    auto nested = [](size_t levels) {
        return std::string(levels, '[') + "1" + std::string(levels, ']');
    };
    std::vector<std::string> damaged(std::begin(broken), std::end(broken));
    damaged.push_back(nested(33));
    for (const std::string& t : damaged) {
        writeText(t);
        auto h = open();
        EXPECT_EQ(0u, h->size()) << t;
        PatchResultMap results;
        results[patchOf('L', '+', L"n")] = resultOf(1);
        h->addResults(1, results);
        h->write();
        h.reset();
        EXPECT_EQ(1u, SyncHistory::fromJson(text()).size()) << t;
    }
    writeText(nested(32));
    EXPECT_EQ(1u, open()->size());
}

}  // namespace
