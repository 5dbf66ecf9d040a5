// The sync history file: its layout, escapes, order and limit, defaults, a damaged file, and
// no copy left behind by reading it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "history_fixture.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/SyncHistory.h"

using namespace kalder;
using kalder_test::HistoryFileTest;
using kalder_test::patchOf;
using kalder_test::resultOf;

namespace {

std::wstring providerText(int code) { return code == 10008888 ? L"provided" : L""; }

class HistoryTest : public HistoryFileTest {};

TEST_F(HistoryTest, WritesAnArrayOfStringMembersInOrder) {
    auto h = open();
    PatchResultMap results;
    results[patchOf('L', '~', L"new/a.txt", L"old/a.txt")] = resultOf(900);
    h->addResults(77, results);
    h->write();
    EXPECT_EQ(
        "[\n"
        "    {\n"
        "        \"sync_id\": \"77\",\n"
        "        \"sync_time\": \"1000\",\n"
        "        \"from\": \"76\",\n"
        "        \"op\": \"126\",\n"
        "        \"path\": \"new\\/a.txt\",\n"
        "        \"path_2nd\": \"old\\/a.txt\",\n"
        "        \"type\": \"82\",\n"
        "        \"size\": \"5\",\n"
        "        \"patched_time\": \"900\",\n"
        "        \"err_code\": \"0\",\n"
        "        \"err_msg\": \"\"\n"
        "    }\n"
        "]\n",
        text());
    h->clear();
    EXPECT_EQ("[\n]\n", text());
    h.reset();
    EXPECT_EQ(0u, open()->size());
}

TEST_F(HistoryTest, EscapesAndReadsBackEveryCharacter) {
    const std::wstring name = L"q\"b\\s/\t\x01\x7f\xe9\x4e2d\U0001F600";
    std::vector<SyncHistoryItem> items(1);
    items[0].path = FilePath(name);
    items[0].err_msg = L"\n\r\b\f";
    const std::string json = SyncHistory::toJson(items);
    EXPECT_NE(std::string::npos,
              json.find("\"q\\\"b\\\\s\\/\\t\\u0001\x7f\xe9\\u4E2D\\uD83D\\uDE00\""))
        << json;
    EXPECT_NE(std::string::npos, json.find("\"\\n\\r\\b\\f\""));
    auto back = SyncHistory::fromJson(json);
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(name, back[0].path.wstring());
    EXPECT_EQ(L"\n\r\b\f", back[0].err_msg);
}

TEST_F(HistoryTest, SortsNewestRunFirstAndCollapsesRecordsOfOneChain) {
    auto h = open();
    PatchResultMap first;
    first[patchOf('L', '+', L"b")] = resultOf(10);
    first[patchOf('L', '+', L"a")] = resultOf(10);
    first[patchOf('R', '+', L"c")] = resultOf(20);
    h->addResults(5, first);
    now_ = 2000;
    PatchResultMap retry;  // the same chain touches "A" again and fails
    retry[patchOf('R', '+', L"a")] = resultOf(30, 10008888);
    h->addResults(5, retry);
    PatchResultMap other;
    other[patchOf('L', '-', L"a")] = resultOf(40);
    h->addResults(3, other);

    auto records = h->records();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(3, records[0].sync_id);  // 2000: chain 3 before chain 5
    EXPECT_EQ(L"a", records[1].path.wstring());
    EXPECT_EQ('R', records[1].from);
    EXPECT_EQ(10008888, records[1].err_code);
    EXPECT_EQ(L"", records[1].err_msg);          // no provider installed
    EXPECT_EQ(L"c", records[2].path.wstring());  // 1000, patched 20 before 10
    EXPECT_EQ(L"b", records[3].path.wstring());
    EXPECT_EQ(L"", records[3].path_2nd);  // a new item has no second path

    now_ = 3000;
    setErrorTextProvider(providerText);
    PatchResultMap failed;
    failed[patchOf('L', '+', L"z")] = resultOf(50, 10008888);
    h->addResults(9, failed);
    setErrorTextProvider(nullptr);
    EXPECT_EQ(L"provided", h->records()[0].err_msg);

    h->write();
    h.reset();
    auto again = open();
    EXPECT_EQ(5u, again->size());
    EXPECT_EQ(L"z", again->records()[0].path.wstring());
}

TEST_F(HistoryTest, WritesAtMostTenThousandNewestRecords) {
    auto h = open();
    PatchResultMap results;
    for (int i = 0; i < 10001; ++i)
        results[patchOf('L', '+', L"f" + std::to_wstring(i))] = resultOf(100000 - i);
    h->addResults(1, results);
    h->write();
    // Several megabytes, written in pieces: the file is the whole document.
    EXPECT_EQ(SyncHistory::toJson(h->records()), text());
    auto back = SyncHistory::fromJson(text());
    ASSERT_EQ(10000u, back.size());
    EXPECT_EQ(L"f0", back.front().path.wstring());
    EXPECT_EQ(L"f9999", back.back().path.wstring());  // the oldest patch is the one dropped
}

TEST_F(HistoryTest, HoldsOnlyWhatItWroteAndWritesTheSameAsIfItHeldEverything) {
    auto h = open();
    PatchResultMap first;
    for (int i = 0; i < 10005; ++i)
        first[patchOf('L', '+', L"f" + std::to_wstring(i))] = resultOf(100000 - i);
    h->addResults(1, first);
    h->write();
    EXPECT_EQ(10000u, h->size()) << "the five oldest went with the write";

    // A later run: one path of the same chain again (its record is updated, not doubled), one
    // whose record went (it comes back as a new one), one new path, and one path of another
    // chain.
    now_ = 2000;
    PatchResultMap second;
    second[patchOf('L', '+', L"f3")] = resultOf(200003);
    second[patchOf('L', '+', L"f10004")] = resultOf(200004);
    second[patchOf('L', '+', L"g")] = resultOf(200005);
    h->addResults(1, second);
    PatchResultMap other;
    other[patchOf('R', '+', L"f7")] = resultOf(200007);
    h->addResults(2, other);
    h->write();
    EXPECT_EQ(10000u, h->size());
    auto back = SyncHistory::fromJson(text());
    ASSERT_EQ(10000u, back.size());
    // The newest run first; within it, sync id 1 before 2, then the latest patch first.
    const wchar_t* const newest[] = {L"g", L"f10004", L"f3", L"f7"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(newest[i], back[i].path.wstring()) << i;
    size_t f3 = 0;
    for (const auto& item : back) f3 += item.path.wstring() == L"f3" ? 1 : 0;
    EXPECT_EQ(1u, f3) << "chain 1 holds one record of f3";
    EXPECT_EQ(L"f9996", back.back().path.wstring());
    EXPECT_EQ(SyncHistory::toJson(h->records()), text());
    h.reset();
    EXPECT_EQ(10000u, open()->size());
}

TEST_F(HistoryTest, MissingOrUnreadableMembersTakeTheirDefaults) {
    writeText(
        "[ {\"sync_id\": \"4\", \"path\": \"x\", \"size\": \"12abc\", \"from\": 76, \"extra\": "
        "\"1\"},"
        "  {\"sync_id\": \"4\", \"path\": \"y\", \"type\": \"68\", \"size\": \" 9 \"} ]");
    auto h = open();
    auto records = h->records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ('?', records[0].type);
    EXPECT_EQ(0, records[0].size);
    EXPECT_EQ(76, records[0].from);
    EXPECT_EQ('D', records[1].type);
    EXPECT_EQ(9, records[1].size);
}

TEST_F(HistoryTest, ABrokenFileStartsEmptyAndIsReplacedWhole) {
    writeText("[ {\"sync_id\": ");
    auto h = open();
    EXPECT_EQ(0u, h->size());

    // A reader that opened the old file keeps reading the old text: the file is replaced, not
    // rewritten in place.
    std::ifstream reader(file_.native(), std::ios::binary);
    PatchResultMap results;
    results[patchOf('L', '+', L"a")] = resultOf(1);
    h->addResults(1, results);
    h->write();
    std::ostringstream old;
    old << reader.rdbuf();
    EXPECT_EQ("[ {\"sync_id\": ", old.str());
    EXPECT_EQ(1u, SyncHistory::fromJson(text()).size());
    struct stat st;
    EXPECT_NE(0, stat((file_.native() + ".new").c_str(), &st));
    EXPECT_NE(0, stat((file_.native() + ".tmp").c_str(), &st)) << "no reading copy stays";
}

}  // namespace
