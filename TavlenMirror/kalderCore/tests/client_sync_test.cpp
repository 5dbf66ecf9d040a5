// The client between the local disk repository and the in-memory repository: opening and its
// failures, whole syncs of new, changed, renamed, moved and deleted items on either side, the
// keep-both copy of a conflict, path queries and the event relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "client_fixture.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/TextConv.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder_test::makeDir;
using kalder_test::readFile;
using kalder_test::RecordingClient;
using kalder_test::writeFile;

namespace {

bool exists(const FilePath& p) { return fileExists(p); }

void moveOnDisk(const FilePath& from, const FilePath& to) {
    ASSERT_EQ(0, std::rename(from.toUtf8().c_str(), to.toUtf8().c_str()));
}

class ClientSyncTest : public kalder_test::ClientFixture {
protected:
    void open() { openClient(new RecordingClient()); }
};

TEST_F(ClientSyncTest, OpeningFailures) {
    Error error;
    EXPECT_EQ(nullptr, Client::openInternal(nullptr, root, disk.get(), &cloud, error));
    EXPECT_EQ(-1, error.code());
    EXPECT_EQ(L"NULL client provided.", error.message());

    RecordingClient bare;
    Error missing;
    bare.initialize(root, disk.get(), nullptr, missing);
    EXPECT_EQ(10000001, missing.code());
    EXPECT_EQ(L"无初始化文件仓库.", missing.message());
    EXPECT_FALSE(bare.isDisposed());

    // The work folder cannot be made where a file stands.
    writeFile(tmp / L"blocked", "x");
    makeDir(tmp / L"blocked2");
    writeFile(tmp / L"blocked2/.kalder", "file, not folder");
    Error blocked;
    auto* c = new RecordingClient();
    EXPECT_EQ(nullptr, Client::openInternal(c, tmp / L"blocked2", disk.get(), &cloud, blocked));
    EXPECT_NE(0, blocked.code());
    EXPECT_EQ(0u, blocked.message().find(L"无法初始化工作目录：")) << blocked.message();
    Client::close(nullptr);

    // The baseline cannot be made where a folder stands in its place: the opening fails with
    // the baseline's text, and the state book, made beside it meanwhile, goes with the client.
    makeDir(tmp / L"nobase/.kalder/baseline.db");
    Error noBaseline;
    auto* b = new RecordingClient();
    EXPECT_EQ(nullptr, Client::openInternal(b, tmp / L"nobase", disk.get(), &cloud, noBaseline));
    EXPECT_NE(0, noBaseline.code());
    EXPECT_EQ(builtinString(kTextBaselineNotLoaded), noBaseline.message());
    EXPECT_TRUE(exists(tmp / L"nobase/.kalder/syncjour.db"));
}

TEST_F(ClientSyncTest, PathRulesAfterReset) {
    open();
    const std::vector<PathRulePtr> rules = client->pathRules();
    // The work folder once per repository (the in-memory side has no root: its rule keeps the
    // whole path), then the two names.
    ASSERT_EQ(4u, rules.size());
    auto* child = dynamic_cast<filters::ChildOf*>(rules[0].get());
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(L".kalder", child->root);
    EXPECT_NE(nullptr, dynamic_cast<filters::ChildOf*>(rules[1].get()));
    EXPECT_EQ(L"desktop.ini", dynamic_cast<filters::FileNameOf*>(rules[2].get())->name);
    EXPECT_EQ(L"thumbs.db", dynamic_cast<filters::FileNameOf*>(rules[3].get())->name);
    EXPECT_TRUE(exists(root / L".kalder/baseline.db"));
    EXPECT_TRUE(exists(root / L".kalder/syncjour.db"));
}

TEST_F(ClientSyncTest, ChangesOnEitherSideReachTheOtherSideAndTheBaseline) {
    makeDir(root / L"docs");
    writeFile(root / L"docs/a.txt", "a1");
    writeFile(root / L"docs/r1.txt", "rename me");
    writeFile(root / L"docs/m.txt", "move me");
    writeFile(root / L"docs/del.txt", "delete me");
    makeDir(root / L"olddir");
    writeFile(root / L"olddir/x.txt", "x");
    makeDir(root / L"fold1");
    writeFile(root / L"fold1/in.txt", "inside");
    makeDir(root / L"other");
    cloud.putFileWithParents(L"pics/p.txt", "p1");
    cloud.putFile(L"pics/q1.txt", "q");
    cloud.putFile(L"pics/mv.txt", "cloud move");
    cloud.putFile(L"pics/del.txt", "d");
    cloud.putFileWithParents(L"cdir/y.txt", "y");
    cloud.putDir(L"cdest");

    open();
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    RecordingClient::Finished first = client->finishedAt(0);
    ASSERT_EQ(0, first.code) << first.message;
    EXPECT_EQ("inside", cloud.content(L"fold1/in.txt"));
    EXPECT_EQ("y", readFile(root / L"cdir/y.txt"));

    // Local changes.
    writeFile(root / L"new.txt", "local new");
    writeFile(root / L"docs/a.txt", "a2 changed");
    moveOnDisk(root / L"docs/r1.txt", root / L"docs/r2.txt");
    moveOnDisk(root / L"docs/m.txt", root / L"other/m.txt");
    ASSERT_EQ(0, std::remove((root / L"docs/del.txt").toUtf8().c_str()));
    {
        Error e;
        fileDelete(root / L"olddir", e, true);
    }
    makeDir(root / L"newdir/sub");
    writeFile(root / L"newdir/sub/deep.txt", "deep");
    moveOnDisk(root / L"fold1", root / L"fold2");
    // Cloud changes.
    cloud.putFile(L"cnew.txt", "cloud new");
    cloud.putFile(L"pics/p.txt", "p2 changed");
    cloud.movePath(L"pics/q1.txt", L"pics/q2.txt");
    cloud.movePath(L"pics/mv.txt", L"cdest/mv.txt");
    cloud.removePath(L"pics/del.txt");
    cloud.removePath(L"cdir");
    cloud.putDirWithParents(L"cfold/inner");

    RecordingClient::Finished second = syncAll();
    ASSERT_EQ(0, second.code) << second.message;

    // Local changes in the cloud.
    EXPECT_EQ("local new", cloud.content(L"new.txt"));
    EXPECT_EQ("a2 changed", cloud.content(L"docs/a.txt"));
    EXPECT_FALSE(cloud.has(L"docs/r1.txt"));
    EXPECT_EQ("rename me", cloud.content(L"docs/r2.txt"));
    EXPECT_FALSE(cloud.has(L"docs/m.txt"));
    EXPECT_EQ("move me", cloud.content(L"other/m.txt"));
    EXPECT_FALSE(cloud.has(L"docs/del.txt"));
    EXPECT_FALSE(cloud.has(L"olddir"));
    EXPECT_EQ("deep", cloud.content(L"newdir/sub/deep.txt"));
    EXPECT_FALSE(cloud.has(L"fold1"));
    EXPECT_EQ("inside", cloud.content(L"fold2/in.txt"));
    // Cloud changes on the disk.
    EXPECT_EQ("cloud new", readFile(root / L"cnew.txt"));
    EXPECT_EQ("p2 changed", readFile(root / L"pics/p.txt"));
    EXPECT_FALSE(exists(root / L"pics/q1.txt"));
    EXPECT_EQ("q", readFile(root / L"pics/q2.txt"));
    EXPECT_EQ("cloud move", readFile(root / L"cdest/mv.txt"));
    EXPECT_FALSE(exists(root / L"pics/mv.txt"));
    EXPECT_FALSE(exists(root / L"pics/del.txt"));
    EXPECT_FALSE(exists(root / L"cdir"));
    EXPECT_TRUE(exists(root / L"cfold/inner"));

    // The baseline follows.
    Baseline* b = client->baseline();
    for (const wchar_t* p :
         {L"new.txt", L"docs/a.txt", L"docs/r2.txt", L"other/m.txt", L"newdir/sub/deep.txt",
          L"fold2/in.txt", L"cnew.txt", L"pics/q2.txt", L"cdest/mv.txt", L"cfold/inner"})
        EXPECT_TRUE(b->find(p)) << p;
    for (const wchar_t* p :
         {L"docs/r1.txt", L"docs/m.txt", L"docs/del.txt", L"olddir", L"olddir/x.txt", L"fold1",
          L"pics/q1.txt", L"pics/mv.txt", L"pics/del.txt", L"cdir/y.txt"})
        EXPECT_FALSE(b->find(p)) << p;
    EXPECT_EQ(static_cast<int64_t>(10), b->find(L"docs/a.txt")->size);

    // And a further run finds nothing to do.
    RecordingClient::Finished third = syncAll();
    EXPECT_EQ(0, third.code);
    EXPECT_EQ(L"no diffs after scanned.", third.message);
    EXPECT_EQ(SyncRecord::Synced, client->query(L"docs/a.txt"));
    EXPECT_EQ(SyncRecord::None, client->query(L"nowhere.txt"));
}

TEST_F(ClientSyncTest, BothSidesChangedOneFileKeepsBothContents) {
    writeFile(root / L"both.txt", "base");
    open();
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    ASSERT_EQ("base", cloud.content(L"both.txt"));

    writeFile(root / L"both.txt", "local edit");
    cloud.putFile(L"both.txt", "cloud edit, longer");
    RecordingClient::Finished run = syncAll();
    ASSERT_EQ(0, run.code) << run.message;

    // The cloud version keeps the name; the local one lives on as the conflict copy.
    EXPECT_EQ("cloud edit, longer", readFile(root / L"both.txt"));
    EXPECT_EQ("cloud edit, longer", cloud.content(L"both.txt"));
    std::wstring copy;
    for (const std::wstring& p : cloud.paths())
        if (p.find(L"both (来自") == 0) copy = p;
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(std::wstring::npos, copy.find(L"的冲突副本 "));
    EXPECT_EQ(L".txt", copy.substr(copy.size() - 4));
    EXPECT_EQ("local edit", cloud.content(copy));
    EXPECT_EQ("local edit", readFile(root / FilePath(copy)));
    EXPECT_TRUE(client->baseline()->find(copy));
}

TEST_F(ClientSyncTest, QueryFollowsTheRunThenTheStateBook) {
    makeDir(root / L"dir");
    writeFile(root / L"dir/f.txt", "f");
    writeFile(root / L"bad.txt", "b");
    cloud.failNext(kOpPush, Error(21000005), L"bad.txt", 1000);
    cloud.hold(kOpPush);
    open();
    client->resume(true);
    // While the pushes wait, the folder and its file are syncing.
    ASSERT_TRUE(client->waitApplyStarted());
    EXPECT_EQ(SyncRecord::Syncing, client->query(L"dir/f.txt"));
    EXPECT_EQ(SyncRecord::Syncing, client->query(L"dir"));
    EXPECT_EQ(1, client->getRunState());
    cloud.releaseHeld();  // also stops holding
    ASSERT_TRUE(client->waitFinished(1));
    RecordingClient::Finished f = client->finishedAt(0);
    EXPECT_EQ(10002333, f.code);
    EXPECT_EQ(0, client->getRunState());
    EXPECT_EQ(SyncRecord::Synced, client->query(L"dir/f.txt"));
    EXPECT_EQ(SyncRecord::Failed, client->query(L"bad.txt"));
    EXPECT_FALSE(logs.find(L"QUERY 1 -> dir").empty());
}

// What a test does to a file at the moment the scan opens it for its digest (Sha1Digest's
// hook): the file is gone, or a pipe stands in its place, as another program may leave it.
std::vector<std::string> g_victims;
void (*g_change)(const std::string&) = nullptr;
void changeVictim(const std::string& path) {
    if (g_change && std::find(g_victims.begin(), g_victims.end(), path) != g_victims.end())
        g_change(path);
}

struct BeforeOpenHook {
    BeforeOpenHook(const std::vector<FilePath>& victims, void (*change)(const std::string&)) {
        g_victims.clear();
        for (const FilePath& v : victims) g_victims.push_back(v.native());
        g_change = change;
        Sha1Digest::setBeforeOpen(&changeVictim);
    }
    ~BeforeOpenHook() { Sha1Digest::setBeforeOpen(nullptr); }
};

// A file the scan cannot read fails alone: the run applies every other change of both sides,
// reports the one failure as a result and a failed path, and ends with the failed-items outcome
// (a failed run, which the client retries); once the file can be read again, a run carries it.
TEST_F(ClientSyncTest, AFileTheScanCannotReadFailsAloneAndTheRestOfTheRunIsApplied) {
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
    };
    const Case cases[] = {
        {"gone", [](const std::string& p) { ::unlink(p.c_str()); }},
        {"pipe",
         [](const std::string& p) {
             ::unlink(p.c_str());
             ::mkfifo(p.c_str(), 0600);
         }},
    };
    writeFile(root / L"keep.txt", "kept");
    open();
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    ASSERT_EQ(0, client->finishedAt(0).code) << client->finishedAt(0).message;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = fromUtf8(std::string(c.name));
        const FilePath victim = root / (name + L"-victim.txt");
        writeFile(victim, "cannot be read");
        writeFile(root / (name + L"-local.txt"), "local");
        cloud.putFile(name + L"-cloud.txt", "from the cloud");
        const size_t resultsBefore = client->appliedResults().size();
        RecordingClient::Finished run;
        {
            BeforeOpenHook hook({victim}, c.change);
            run = syncAll();
        }
        EXPECT_EQ(kErrorSomeItemsFailed, run.code) << run.message;
        // Every other change went through.
        EXPECT_EQ("local", cloud.content(name + L"-local.txt"));
        EXPECT_EQ("from the cloud", readFile(root / (name + L"-cloud.txt")));
        EXPECT_FALSE(cloud.has(name + L"-victim.txt"));
        // The one failure is reported with its file's path and the reading error.
        std::vector<_patch_result> failed;
        const std::vector<_patch_result> results = client->appliedResults();
        for (size_t i = resultsBefore; i < results.size(); ++i)
            if (results[i].error.code() != 0) failed.push_back(results[i]);
        ASSERT_EQ(1u, failed.size());
        EXPECT_EQ(name + L"-victim.txt", failed[0].patch->path().wstring());
        EXPECT_EQ(Patch::Left, failed[0].patch->side);
        EXPECT_EQ(kErrorDigestOpen, failed[0].error.code());
        EXPECT_EQ(SyncRecord::Failed, client->query(name + L"-victim.txt"));
        EXPECT_FALSE(client->baseline()->find(name + L"-victim.txt"));

        // Readable again: the next run carries it.
        ::unlink(victim.native().c_str());
        writeFile(victim, "readable now");
        RecordingClient::Finished again = syncAll();
        EXPECT_EQ(0, again.code) << again.message;
        EXPECT_EQ("readable now", cloud.content(name + L"-victim.txt"));
    }
}

// The cloud's change of a file the scan cannot read, and the cloud's removal of the folder
// that holds one, are held back: the run cannot tell what such a file holds now.
TEST_F(ClientSyncTest, TheCloudsChangesAtAnUnreadableFileAndAroundItAreHeldBack) {
    makeDir(root / L"box");
    writeFile(root / L"box/known.txt", "v1");
    writeFile(root / L"edited.txt", "v1");
    open();
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    ASSERT_EQ(0, client->finishedAt(0).code);

    // Edited on both sides; the folder goes in the cloud while a new file waits in it here.
    writeFile(root / L"edited.txt", "v2 local, longer");
    cloud.putFile(L"edited.txt", "v2 cloud");
    writeFile(root / L"box/new.txt", "new here");
    cloud.removePath(L"box");
    const size_t resultsBefore = client->appliedResults().size();
    RecordingClient::Finished run;
    {
        // Both files are away while they would be read, and come back after the run.
        BeforeOpenHook hook(
            {root / L"edited.txt", root / L"box/new.txt"},
            [](const std::string& p) { ::rename(p.c_str(), (p + ".aside").c_str()); });
        run = syncAll();
    }
    for (const wchar_t* name : {L"edited.txt", L"box/new.txt"}) {
        const FilePath back = root / name;
        ASSERT_EQ(0, std::rename((back.native() + ".aside").c_str(), back.native().c_str()));
    }
    EXPECT_EQ(kErrorSomeItemsFailed, run.code) << run.message;
    EXPECT_EQ("v2 local, longer", readFile(root / L"edited.txt"));
    EXPECT_EQ("v2 cloud", cloud.content(L"edited.txt"));
    EXPECT_EQ("new here", readFile(root / L"box/new.txt"));
    // The folder's removal failed for its content; the cloud's edit was not tried.
    std::map<std::wstring, int> failed;
    const std::vector<_patch_result> results = client->appliedResults();
    for (size_t i = resultsBefore; i < results.size(); ++i)
        if (results[i].error.code() != 0)
            failed[results[i].patch->path().wstring()] = results[i].error.code();
    EXPECT_EQ((std::map<std::wstring, int>{{L"box", kErrorDependencyFailed},
                                           {L"box/new.txt", kErrorDigestOpen},
                                           {L"edited.txt", kErrorDigestOpen}}),
              failed);
}

}  // namespace

namespace {

// The results of the runs since `from` that carry an error: path to code and text.
std::map<std::wstring, std::pair<int, std::wstring>> failedSince(RecordingClient* client,
                                                                 size_t from) {
    std::map<std::wstring, std::pair<int, std::wstring>> out;
    const std::vector<_patch_result> results = client->appliedResults();
    for (size_t i = from; i < results.size(); ++i)
        if (results[i].error.code() != 0)
            out[results[i].patch->path().wstring()] = {results[i].error.code(),
                                                       results[i].error.message()};
    return out;
}

}  // namespace

// Names as long as a folder allows (255 bytes of UTF-8) come down from the cloud, and when both
// sides changed such a file, its conflict copy gets a name that fits as well.
TEST_F(ClientSyncTest, NamesOfTheLongestLengthArriveAndTheirConflictCopiesFit) {
    const std::wstring names[] = {
        std::wstring(251, L'n') + L".txt",            // 255 bytes
        std::wstring(83, L'\u6587') + L"ab.txt",  // 83 three-byte characters and six bytes
    };
    open();
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    for (const std::wstring& name : names) {
        ASSERT_EQ(255u, toUtf8(name).size());
        SCOPED_TRACE(toUtf8(name.substr(name.size() - 12)));
        cloud.putFile(name, "from the cloud");
        RecordingClient::Finished down = syncAll();
        EXPECT_EQ(0, down.code) << down.message;
        EXPECT_EQ("from the cloud", readFile(root / FilePath(name)));

        writeFile(root / FilePath(name), "local edit");
        cloud.putFile(name, "cloud edit, longer");
        RecordingClient::Finished both = syncAll();
        EXPECT_EQ(0, both.code) << both.message;
        EXPECT_EQ("cloud edit, longer", readFile(root / FilePath(name)));
        std::wstring copy;
        for (const std::wstring& p : cloud.paths())
            if (p != name && p.find(L"的冲突副本 ") != std::wstring::npos &&
                p.compare(0, 10, name, 0, 10) == 0)
                copy = p;
        ASSERT_FALSE(copy.empty());
        EXPECT_LE(toUtf8(copy).size(), 255u);
        EXPECT_EQ(L").txt", copy.substr(copy.size() - 5));
        EXPECT_EQ("local edit", readFile(root / FilePath(copy)));
        EXPECT_EQ("local edit", cloud.content(copy));
    }
}

// A name the engine cannot carry (one that is not valid UTF-8, two that differ only in case)
// fails alone with a text a person can read; the rest of the run is applied, the run ends with
// the failed-items outcome, not in agreement, and so does the next one while the names stay.
TEST_F(ClientSyncTest, NamesTheEngineCannotCarryFailAloneAndTheRunDoesNotAgree) {
    writeFile(root / L"keep.txt", "kept");
    open();
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    ASSERT_EQ(0, client->finishedAt(0).code);

    writeFile(root / L"Twin.txt", "upper");
    writeFile(root / L"twin.txt", "lower");
    std::ofstream(root.native() + "/caf\xE9.txt") << "latin-1";
    writeFile(root / L"other.txt", "carried");
    const size_t resultsBefore = client->appliedResults().size();
    RecordingClient::Finished run = syncAll();
    EXPECT_EQ(kErrorSomeItemsFailed, run.code) << run.message;
    EXPECT_EQ("carried", cloud.content(L"other.txt"));
    EXPECT_FALSE(cloud.has(L"twin.txt"));
    EXPECT_EQ(2u, cloud.paths().size()) << "keep.txt and other.txt only";
    const std::wstring twins = L"同一文件夹中的名称仅大小写不同，均不同步：\"Twin.txt\", \"twin.txt\"";
    const std::map<std::wstring, std::pair<int, std::wstring>> expected = {
        {L"Twin.txt", {kErrorInvalidPath, twins}},
        {L"caf\uFFFD.txt", {kErrorInvalidPath, L"名称不是有效的 UTF-8 文本，无法同步：\"caf\\xE9.txt\""}},
        {L"twin.txt", {kErrorInvalidPath, twins}},
    };
    EXPECT_EQ(expected, failedSince(client, resultsBefore));
    EXPECT_EQ(SyncRecord::Failed, client->query(L"caf\uFFFD.txt"));
    EXPECT_EQ(SyncRecord::Failed, client->query(L"TWIN.txt"));

    const size_t againBefore = client->appliedResults().size();
    RecordingClient::Finished again = syncAll();
    EXPECT_EQ(kErrorSomeItemsFailed, again.code) << again.message;
    EXPECT_EQ(expected, failedSince(client, againBefore));
    EXPECT_FALSE(cloud.has(L"twin.txt"));
}
