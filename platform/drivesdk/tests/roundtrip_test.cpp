// The SDKs against a service in a temporary folder: a whole round trip, the tree's path
// queries and recursive fetches, refused digests, tasks that end exactly once when the
// service is scripted to fail, to stay silent, or when they are stopped, the change
// cursor that a listing sets before it starts, and held change fetches (ended by a change, a
// mark, their time or their caller's going).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "platform/drivesdk/OrbiTavlenPathSDK.h"
#include "platform/drivesdk/ReadAhead.h"
#include "platform/drivesdk/SdkChannel.h"
#include "platform/drivesdk/TransferQueue.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/DeviceClient.h"
#include "sdk_fixture.h"

using namespace sdktest;
using drivesvc::ScriptedAnswer;

namespace {

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    ::mkdir((dir_ + "/tmp").c_str(), 0700);
    ::mkdir((dir_ + "/local").c_str(), 0700);
    service_ = drivesvc::LocalDriveService::open({dir_ + "/service"});
    ASSERT_TRUE(service_);
    client_.reset(new Client(service_, dir_ + "/tmp"));
    main_ = client_->mainKey(*service_);
    ASSERT_FALSE(main_.empty());
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
    removeTree(dir_);
  }
  std::string local(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/local/" + name;
    writeFile(path, content);
    return path;
  }

  std::string dir_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
  std::unique_ptr<Client> client_;
  std::string main_;
};

TEST_F(SdkTest, FilesAndFoldersMakeTheWholeRoundTripThroughTheSdks) {
  Client& c = *client_;
  c.down.setReadAheadFrom(524288);  // the file below is read ahead, in pieces and a tail
  EXPECT_TRUE(c.list(main_).empty());
  auto docs = c.mkdir(main_, "Docs");
  ASSERT_TRUE(docs);
  auto archive = c.mkdir(main_, "Archive");
  ASSERT_TRUE(archive);

  std::string content(3 * 524288 + 17, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
  tavlen::lite::FileItem stored;
  ASSERT_EQ(0, c.upload(docs->dir_key(), "report.bin", local("report.bin", content), "", &stored));
  EXPECT_EQ(c.upDelegate->created.load(), c.upDelegate->released.load());
  EXPECT_EQ((std::vector<std::string>{"report.bin"}), c.list(docs->dir_key()));

  // The listing's record downloads to the same bytes.
  auto file = c.meta.queryFileAtPath(main_, {"docs", "REPORT.bin"});
  ASSERT_TRUE(file) << "path queries compare names without regard to case";
  std::string path;
  ASSERT_EQ(0, c.download(*file, &path));
  EXPECT_EQ(content, readFile(path));
  // A handle that lends its memory gets the body read straight into it, a piece at a time
  // (here smaller than the SDK's and not aligned: several pieces and a tail), no read-ahead.
  c.downDelegate->lendBytes = 300001;
  ASSERT_EQ(0, c.download(*file, &path));
  EXPECT_EQ(content, readFile(path));
  EXPECT_EQ(6, c.downDelegate->lentWrites.load());
  c.downDelegate->lendBytes = 0;

  // Rename, then move into another folder.
  auto renamed = std::make_shared<tavlen::lite::FileItem>();
  renamed->set_filename("final.bin");
  Await<int> rename;
  c.meta.modifyFile(file, renamed, rename.callback());
  ASSERT_EQ(0, std::get<0>(rename.get()));
  // The tree keeps the whole record under the new name, and a move takes it along.
  auto sameRecord = [&file](const std::shared_ptr<tavlen::lite::FileItem>& now) {
    ASSERT_TRUE(now);
    EXPECT_EQ(file->file_id(), now->file_id());
    EXPECT_EQ(file->file_sha(), now->file_sha());
    EXPECT_EQ(file->file_size(), now->file_size());
    EXPECT_EQ("final.bin", now->filename());
  };
  sameRecord(c.meta.queryFileAtPath(main_, {"Docs", "final.bin"}));
  EXPECT_FALSE(c.meta.queryFileAtPath(main_, {"Docs", "report.bin"}));

  auto move = std::make_shared<tavlen::lite::BatchOpFileRename>();
  move->set_file_id(file->file_id());
  move->set_filename("final.bin");
  move->set_src_filename("final.bin");
  move->set_check_file_sha(file->file_sha());
  Await<int> moved;
  c.meta.moveDirFile(
      nullptr,
      std::make_shared<std::list<std::shared_ptr<tavlen::lite::BatchOpFileRename>>>(1, move),
      docs->dir_key(), archive->dir_key(), moved.callback());
  ASSERT_EQ(0, std::get<0>(moved.get()));
  sameRecord(c.meta.queryFileAtPath(main_, {"Archive", "final.bin"}));
  EXPECT_EQ(archive->dir_key(), c.meta.queryFileAtPath(main_, {"Archive", "final.bin"})->pdir_key());
  EXPECT_FALSE(c.meta.queryFileAtPath(main_, {"Docs", "final.bin"}));
  EXPECT_TRUE(c.list(docs->dir_key()).empty());
  EXPECT_EQ((std::vector<std::string>{"final.bin"}), c.list(archive->dir_key()));

  // Delete the folder with its file.
  auto gone = std::make_shared<tavlen::lite::DiskSimpleDirItem>();
  gone->set_dir_key(archive->dir_key());
  gone->set_dir_name("Archive");
  gone->set_pdir_key(main_);
  Await<int> deleted;
  c.meta.deleteDirFile(
      std::make_shared<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>>(1, gone),
      nullptr, deleted.callback());
  ASSERT_EQ(0, std::get<0>(deleted.get()));
  EXPECT_EQ((std::vector<std::string>{"Docs/"}), c.list(main_));
  EXPECT_FALSE(c.meta.queryDirAtPath(main_, {"Archive"}));
  EXPECT_EQ(0, service_->countRowsWithoutBody());
}

TEST_F(SdkTest, BodiesOfManySizesDownloadedOneAfterAnotherOnOneThreadComeOutWhole) {
  // The thread's read buffer serves each of them: none may see another's bytes or its size.
  Client& c = *client_;
  const size_t piece = 262144;
  const std::vector<size_t> sizes = {3 * piece + 5, 5, piece + 1, 0, piece - 1, 2 * piece};
  std::vector<std::string> contents;
  std::vector<tavlen::lite::FileItem> stored(sizes.size());
  for (size_t n = 0; n < sizes.size(); ++n) {
    std::string content(sizes[n], '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + n * 101);
    const std::string name = "body" + std::to_string(n) + ".bin";
    ASSERT_EQ(0, c.upload(main_, name, local(name, content), "", &stored[n]));
    contents.push_back(content);
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < sizes.size(); ++n) {
      std::string path;
      ASSERT_EQ(0, c.download(stored[n], &path, true)) << sizes[n];
      EXPECT_EQ(contents[n], readFile(path)) << sizes[n];
    }
  }
}

TEST_F(SdkTest, BlockDigestListsOfSeveralSizesComeFromOneReadAndDigestEachBlock) {
  Client& c = *client_;
  // Each list against the digests of its blocks taken one by one, the whole file's last.
  auto expected = [](const std::string& content, uint32_t blockSize) {
    std::vector<std::string> list;
    for (size_t at = 0; at < content.size(); at += blockSize)
      list.push_back(drivesvc::sha1(content.substr(at, blockSize)));
    if (!content.empty()) list.push_back(drivesvc::sha1(content));
    return list;
  };
  const std::vector<uint32_t> sizes{1048576, 524288, 16384, 524288};
  for (size_t length : {size_t(1), size_t(16384), size_t(524287), size_t(524288), size_t(524289),
                        size_t(1048576), size_t(1048576 + 524288 + 7), size_t(3 * 1048576)}) {
    SCOPED_TRACE(length);
    std::string content(length, '\0');
    for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11));
    const std::string path = local("blocks.bin", content);
    const int opened = c.upDelegate->created.load();
    std::vector<std::vector<std::string>> lists = c.up.calcSHALists(path, sizes);
    EXPECT_EQ(opened + 1, c.upDelegate->created.load()) << "one read for every list";
    ASSERT_EQ(sizes.size(), lists.size());
    for (size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(expected(content, sizes[i]), lists[i]) << "block size " << sizes[i];
    EXPECT_EQ(expected(content, 524288), c.up.calcSHA(path, 0)) << "the default block size";
  }
  // An empty file and one that does not open have no digests in any list.
  for (const std::string& path : {local("empty.bin", ""), dir_ + "/local/missing.bin"}) {
    std::vector<std::vector<std::string>> lists = c.up.calcSHALists(path, sizes);
    ASSERT_EQ(sizes.size(), lists.size()) << path;
    for (const auto& list : lists) EXPECT_TRUE(list.empty()) << path;
  }
  EXPECT_EQ(c.upDelegate->created.load(), c.upDelegate->released.load());
}

// With the whole file's digest known, the blocks are read in ranges on several threads: every
// list is the one a plain read gives, ending with the digest given.
TEST_F(SdkTest, AKnownWholeDigestIsTakenAsItIsAndTheBlocksComeOutAlikeFromRanges) {
  Client& c = *client_;
  auto expected = [](const std::string& content, uint32_t blockSize, const std::string& whole) {
    std::vector<std::string> list;
    for (size_t at = 0; at < content.size(); at += blockSize)
      list.push_back(drivesvc::sha1(content.substr(at, blockSize)));
    if (list.size() == 1) list[0] = whole;
    list.push_back(whole);
    return list;
  };
  struct Case {
    size_t length;
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {
      {3 * 8388608 + 524288 + 9, {1048576, 524288}},  // three ranges, the last one short
      {2 * 8388608, {524288, 1048576, 16384}},         // two ranges ending on a block's end
      {2 * 8388608 + 5, {1048576, 300000}},            // no common block end near: one range
      {1000, {1048576, 524288}},                       // one block: the file is not read
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    std::string content(k.length, '\0');
    for (size_t i = 0; i < k.length; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 13));
    const std::string path = local("ranges.bin", content);
    const std::string whole = drivesvc::sha1(content);
    std::vector<std::vector<std::string>> lists = c.up.calcSHALists(path, k.sizes, whole);
    ASSERT_EQ(k.sizes.size(), lists.size());
    for (size_t i = 0; i < k.sizes.size(); ++i)
      EXPECT_TRUE(expected(content, k.sizes[i], whole) == lists[i]) << "block size " << k.sizes[i];
    // The digest given is the one the lists end with: it is not taken again.
    const std::string given = drivesvc::sha1("another file");
    lists = c.up.calcSHALists(path, k.sizes, given);
    ASSERT_EQ(k.sizes.size(), lists.size());
    for (const auto& list : lists) {
      ASSERT_FALSE(list.empty());
      EXPECT_EQ(given, list.back());
    }
  }
  EXPECT_EQ(c.upDelegate->created.load(), c.upDelegate->released.load());
}

TEST_F(SdkTest, PathQueriesAndRecursiveFetchesFollowTheListedTree) {
  Client& c = *client_;
  auto a = c.mkdir(main_, "a");
  auto b = c.mkdir(a->dir_key(), "b");
  ASSERT_EQ(0, c.upload(b->dir_key(), "f.txt", local("f.txt", "hello")));
  ASSERT_EQ(0, c.upload(main_, "top.txt", local("top.txt", "top")));

  Await<int64_t, std::string, bool, int> count;
  std::vector<int64_t> counts;
  std::mutex m;
  auto countCb = count.callback();
  c.meta.fetchDirNumberRecursively(
      main_, [&, countCb](int64_t n, const std::string& p, bool finished, int code) {
        if (finished) countCb(n, p, finished, code);
      });
  auto total = count.get();
  EXPECT_EQ(0, std::get<3>(total));
  EXPECT_EQ(4, std::get<0>(total));  // a, a\b, a\b\f.txt, top.txt

  Await<int> listed;
  std::vector<std::string> paths;
  auto listedCb = listed.callback();
  c.meta.fetchDirFileListRecursively(
      main_, [&, listedCb](const std::string& p, bool finished, OrbiTavlenDataFrom from, int code) {
        std::lock_guard<std::mutex> lock(m);
        if (!finished && from == OrbiTavlenDataFromServer) paths.push_back(p);
        if (finished) listedCb(code);
      });
  EXPECT_EQ(0, std::get<0>(listed.get()));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ((std::vector<std::string>{"a", "a\\b", "a\\b\\f.txt", "top.txt"}), paths);

  auto found = c.meta.queryDirAtPath(main_, {"A", "B"});
  ASSERT_TRUE(found);
  EXPECT_EQ(b->dir_key(), found->dir_key());
  std::string top;
  EXPECT_EQ((std::list<std::string>{"a", "b"}), c.meta.queryPathFromDirkey(b->dir_key(), top));
  EXPECT_EQ(main_, top);
  EXPECT_FALSE(c.meta.queryFileAtPath(main_, {"a", "missing.txt"}));

  // A rejecting filter keeps the walk out of the folder and everything below it.
  c.meta.setFetchDirFilter([&](const std::string& key) {
    return key == a->dir_key() ? OrbiTavlenAcceptReject : OrbiTavlenAcceptAll;
  });
  Await<int64_t, std::string, bool, int> filtered;
  auto filteredCb = filtered.callback();
  c.meta.fetchDirNumberRecursively(
      main_, [filteredCb](int64_t n, const std::string& p, bool finished, int code) {
        if (finished) filteredCb(n, p, finished, code);
      });
  EXPECT_EQ(1, std::get<0>(filtered.get()));
}

TEST_F(SdkTest, RequestsWhoseDigestsNoLongerMatchAreRefused) {
  Client& c = *client_;
  tavlen::lite::FileItem first;
  ASSERT_EQ(0, c.upload(main_, "a.txt", local("a.txt", "version one"), "", &first));
  std::string staleSha = first.file_sha();
  // Another device replaces the file.
  tavlen::lite::FileItem second;
  ASSERT_EQ(0, c.upload(main_, "a.txt", local("a2.txt", "version two"), staleSha, &second));

  // An upload meant to replace the first version, a rename and a delete that name it.
  EXPECT_EQ(drivesvc::kErrShaMismatch,
            c.upload(main_, "a.txt", local("a3.txt", "version three"), staleSha));
  c.list(main_);
  auto current = c.meta.queryFileAtPath(main_, {"a.txt"});
  ASSERT_TRUE(current);
  auto old = std::make_shared<tavlen::lite::FileItem>(*current);
  old->set_file_sha(staleSha);
  auto renamed = std::make_shared<tavlen::lite::FileItem>();
  renamed->set_filename("b.txt");
  Await<int> rename;
  c.meta.modifyFile(old, renamed, rename.callback());
  EXPECT_EQ(drivesvc::kErrShaMismatch, std::get<0>(rename.get()));
  Await<int> del;
  c.meta.deleteDirFile(nullptr, std::make_shared<std::list<OrbiTavlenSDK::FileItemPtr>>(1, old),
                       del.callback());
  EXPECT_EQ(drivesvc::kErrShaMismatch, std::get<0>(del.get()));

  // A folder rename checked against a digest of other contents.
  auto docs = c.mkdir(main_, "Docs");
  auto newDir = std::make_shared<tavlen::lite::DirItem>();
  newDir->set_dir_name("Papers");
  Await<int> modify;
  c.meta.modifyDir(docs, newDir, std::string(40, 'a'), modify.callback());
  EXPECT_EQ(drivesvc::kErrShaMismatch, std::get<0>(modify.get()));
  EXPECT_EQ((std::vector<std::string>{"Docs/", "a.txt"}), c.list(main_));

  // A body that is not the announced one is not stored.
  std::string path = local("c.txt", "announced");
  std::vector<std::string> blocks = c.up.calcSHA(path, 524288);
  tavlen::lite::FileItem item;
  item.set_pdir_key(main_);
  item.set_filename("c.txt");
  item.set_file_size(9);
  item.set_file_sha(blocks.back());
  Await<tavlen::lite::DiskFileUploadMsgRsp, int> check;
  c.meta.checkUploadFile(item, "", check.callback());
  auto answer = std::get<0>(check.get());
  writeFile(path, "different");
  std::string id = c.up.createOrbiUploadTask(0, path, Client::OrbiToolkitHex(answer.check_key()),
                                             {}, "", "", 0, 1, 0, 524288, "", 0, 0, 0);
  c.up.startTask(id);
  EXPECT_EQ(drivesvc::kErrShaMismatch, c.ends.waitEnd(id).code);
  EXPECT_EQ((std::vector<std::string>{"Docs/", "a.txt"}), c.list(main_));
}

// The process may write no file past `bytes` while it lives (writes past it fail with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldSignal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldSignal_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldSignal_;
};

TEST_F(SdkTest, ABodyTheDriveCannotStoreIsReportedAsAStorageFailureNotAsADifferentBody) {
  Client& c = *client_;
  std::string path = local("big.bin", std::string(1 << 20, 'b'));
  std::vector<std::string> blocks = c.up.calcSHA(path, 524288);
  tavlen::lite::FileItem item;
  item.set_pdir_key(main_);
  item.set_filename("big.bin");
  item.set_file_size(1 << 20);
  item.set_file_sha(blocks.back());
  Await<tavlen::lite::DiskFileUploadMsgRsp, int> check;
  c.meta.checkUploadFile(item, "", check.callback());
  auto checked = check.get();
  ASSERT_EQ(0, std::get<1>(checked));
  auto answer = std::get<0>(checked);
  std::string id = c.up.createOrbiUploadTask(0, path, Client::OrbiToolkitHex(answer.check_key()),
                                             {}, "", "", 0, 1, 0, 524288, "", 0, 0, 0);
  int code = 0;
  {
    FileSizeLimit full(128 << 10);  // the drive's body file fills up, as on a full disk
    c.up.startTask(id);
    code = c.ends.waitEnd(id).code;
  }
  EXPECT_EQ(drivesvc::kErrStorage, code);
  EXPECT_TRUE(c.list(main_).empty());
}

TEST_F(SdkTest, ChecksAnsweredOnTheCallersThreadCallBackThereBeforeTheyReturn) {
  Client& c = *client_;
  tavlen::lite::FileItem stored;
  ASSERT_EQ(0, c.upload(main_, "held.txt", local("held.txt", "held body"), "", &stored));
  c.list(main_);
  auto record = [this](const std::string& name, const std::string& body) {
    tavlen::lite::FileItem item;
    item.set_pdir_key(main_);
    item.set_filename(name);
    item.set_file_size(static_cast<int64_t>(body.size()));
    item.set_file_sha(drivesvc::sha1(body));
    return item;
  };
  // Each callback notes its thread and answer; it must have run when the call returns.
  const std::thread::id caller = std::this_thread::get_id();
  struct Seen {
    int calls = 0;
    bool onCaller = false;
    int code = -1;
    tavlen::lite::DiskFileUploadMsgRsp upload;
    tavlen::lite::DiskFileDownloadRspItem download;
  };
  auto uploadHere = [&](tavlen::lite::FileItem item, const std::string& checkSha, Seen* seen) {
    return c.meta.checkUploadFileHere(
        item, checkSha, [seen, caller](tavlen::lite::DiskFileUploadMsgRsp& a, int code) {
          ++seen->calls, seen->onCaller = std::this_thread::get_id() == caller;
          seen->code = code, seen->upload = a;
        });
  };
  auto downloadHere = [&](tavlen::lite::FileItem item, Seen* seen) {
    return c.meta.checkDownloadFileHere(
        0, item, [seen, caller](tavlen::lite::DiskFileDownloadRspItem& a, int code) {
          ++seen->calls, seen->onCaller = std::this_thread::get_id() == caller;
          seen->code = code, seen->download = a;
        });
  };

  Seen fresh, copy, stale, down, gone;
  ASSERT_TRUE(uploadHere(record("new.txt", "new body"), "", &fresh));
  ASSERT_TRUE(uploadHere(record("copy.txt", "held body"), "", &copy));
  ASSERT_TRUE(uploadHere(record("held.txt", "other body"), drivesvc::sha1("stale"), &stale));
  ASSERT_TRUE(downloadHere(stored, &down));
  tavlen::lite::FileItem changed = stored;
  changed.set_file_sha(drivesvc::sha1("changed"));
  ASSERT_TRUE(downloadHere(changed, &gone));
  for (Seen* s : {&fresh, &copy, &stale, &down, &gone}) {
    EXPECT_EQ(1, s->calls);
    EXPECT_TRUE(s->onCaller);
  }
  EXPECT_EQ(0, fresh.code);
  EXPECT_FALSE(fresh.upload.file_exist());
  EXPECT_FALSE(fresh.upload.check_key().empty());
  EXPECT_EQ(0, copy.code);
  EXPECT_TRUE(copy.upload.file_exist());
  EXPECT_TRUE(c.meta.queryFileAtPath(main_, {"copy.txt"})) << "a held body enters the tree";
  EXPECT_EQ(drivesvc::kErrShaMismatch, stale.code);
  EXPECT_EQ(0, down.code);
  EXPECT_EQ(stored.file_sha(), down.download.file_sha());
  EXPECT_EQ(drivesvc::kErrShaMismatch, gone.code);
  EXPECT_EQ(drivesvc::kErrShaMismatch, static_cast<int>(gone.download.retcode()));

  // A scripted service answers only later: nothing is sent, and the usual call gets the script.
  ScriptedAnswer refused;
  refused.businessCode = 1003;
  service_->script(drivesvc::kCmdFileUpload, refused);
  service_->script(drivesvc::kCmdFileDownload, refused);
  Seen none;
  EXPECT_FALSE(uploadHere(record("late.txt", "late"), "", &none));
  EXPECT_FALSE(downloadHere(stored, &none));
  EXPECT_EQ(0, none.calls);
  tavlen::lite::FileItem late = record("late.txt", "late");
  Await<tavlen::lite::DiskFileUploadMsgRsp, int> check;
  c.meta.checkUploadFile(late, "", check.callback());
  EXPECT_EQ(1003, std::get<1>(check.get()));
  Await<tavlen::lite::DiskFileDownloadRspItem, int> downCheck;
  c.meta.checkDownloadFile(0, stored, downCheck.callback());
  EXPECT_EQ(1003, std::get<1>(downCheck.get()));
}

TEST_F(SdkTest, ScriptedFailuresAndSilenceEndEachRequestAndTaskExactlyOnce) {
  Client& c = *client_;
  // A silent service is waited for briefly; answers that do come get a generous bound, so a
  // slow machine does not turn them into timeouts.
  const std::chrono::milliseconds brief(300), generous(10000);
  tavlen::lite::FileItem stored;
  ASSERT_EQ(0, c.upload(main_, "a.txt", local("a.txt", "body"), "", &stored));

  ScriptedAnswer silent;
  silent.silent = true;
  ScriptedAnswer error;
  error.businessCode = 1002;
  ScriptedAnswer notFound;
  notFound.businessCode = drivesvc::kErrNotFound;
  ScriptedAnswer differs;
  differs.businessCode = drivesvc::kErrShaMismatch;
  struct Case {
    const char* what;
    uint32_t point;
    ScriptedAnswer answer;
    int expected;
    bool upload;
    const char* message;  // what an upload's end says with its code
  } cases[] = {
      {"silent upload open", drivesvc::kPointUploadOpen, silent, kOrbiErrTimeout, true,
       "upload open timed out"},
      {"refused upload open", drivesvc::kPointUploadOpen, notFound, drivesvc::kErrNotFound, true,
       "upload refused: what it names is no longer on the drive"},
      {"failed upload finish", drivesvc::kPointUploadFinish, error, 1002, true,
       "upload refused: the drive answered 1002"},
      {"refused upload finish", drivesvc::kPointUploadFinish, differs, drivesvc::kErrShaMismatch,
       true, "upload refused: the content is not the one announced to the drive"},
      {"silent upload finish", drivesvc::kPointUploadFinish, silent, kOrbiErrTimeout, true,
       "upload finish timed out"},
      {"failed download open", drivesvc::kPointDownloadOpen, error, 1002, false, nullptr},
      {"silent download open", drivesvc::kPointDownloadOpen, silent, kOrbiErrTimeout, false,
       nullptr},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.up.setRequestTimeout(k.answer.silent ? brief : generous);
    c.down.setRequestTimeout(k.answer.silent ? brief : generous);
    service_->script(k.point, k.answer);
    std::string id;
    if (k.upload) {
      ++n;
      std::string path = local("u" + std::to_string(n), "fresh content " + std::to_string(n));
      std::vector<std::string> blocks = c.up.calcSHA(path, 524288);
      tavlen::lite::FileItem item;
      item.set_pdir_key(main_);
      item.set_filename("u" + std::to_string(n));
      item.set_file_size(static_cast<int64_t>(readFile(path).size()));
      item.set_file_sha(blocks.back());
      Await<tavlen::lite::DiskFileUploadMsgRsp, int> check;
      c.meta.checkUploadFile(item, "", check.callback());
      auto answer = std::get<0>(check.get());
      id = c.up.createOrbiUploadTask(0, path, Client::OrbiToolkitHex(answer.check_key()), {}, "",
                                     "", 0, 1, 0, 524288, "", 0, 0, 0);
      c.up.startTask(id);
    } else {
      std::string key = stored.file_id() + Client::OrbiToolkitHex(stored.file_sha());
      id = c.down.createDownloadTask(0, 4, key, "", key, "drivesvc:" + stored.file_id(), "",
                                     stored.file_sha(), 204800, true, 1, 524288, {});
      c.down.startTask(id);
    }
    const EndLog::End end = c.ends.waitEnd(id);
    EXPECT_EQ(k.expected, end.code);
    if (k.message) {
      EXPECT_EQ(k.message, end.message);
    }
    service_->clearScripts();
    c.up.fini();  // waits for the workers: any second end would be in the log now
    c.down.fini();
    EXPECT_EQ(1u, c.ends.endsOf(id));
  }
  EXPECT_EQ(c.upDelegate->created.load(), c.upDelegate->released.load());

  // Metadata requests: a forced code and silence each answer once.
  for (bool quiet : {false, true}) {
    c.meta.setRequestTimeout(quiet ? brief : generous);
    service_->script(drivesvc::kCmdDirCreate, quiet ? silent : error);
    Await<OrbiTavlenSDK::DirItemPtr, int> made;
    c.meta.createDir(main_, quiet ? "q" : "e", made.callback());
    EXPECT_EQ(quiet ? kOrbiErrTimeout : 1002, std::get<1>(made.get()));
    c.list(main_);  // a later request's answer comes after any stray second call
    EXPECT_EQ(1, made.calls());
  }
  EXPECT_EQ(0u, service_->pendingRequests()) << "a timed-out request is withdrawn from the service";
}

TEST_F(SdkTest, AStoppedTaskEndsWithOneCancellationAndNeverInlineWithTheCall) {
  Client& c = *client_;
  std::string path = local("s.txt", "stopped");
  std::vector<std::string> blocks = c.up.calcSHA(path, 524288);
  tavlen::lite::FileItem item;
  item.set_pdir_key(main_);
  item.set_filename("s.txt");
  item.set_file_size(7);
  item.set_file_sha(blocks.back());
  Await<tavlen::lite::DiskFileUploadMsgRsp, int> check;
  c.meta.checkUploadFile(item, "", check.callback());
  auto answer = std::get<0>(check.get());

  // Stopped before it started, then started and stopped again: one cancellation.
  std::string id = c.up.createOrbiUploadTask(0, path, Client::OrbiToolkitHex(answer.check_key()),
                                             {}, "", "", 0, 1, 0, 524288, "", 0, 0, 0);
  c.up.stopTask(id);
  c.up.startTask(id);
  c.up.stopTask(id);
  EndLog::End end = c.ends.waitEnd(id);
  EXPECT_EQ("cancel", end.kind);
  EXPECT_NE(std::this_thread::get_id(), end.thread) << "not inline inside stopTask";
  c.up.fini();
  EXPECT_EQ(1u, c.ends.endsOf(id));

  // A silent service holds the task in its open step until stopTask ends it.
  service_->script(drivesvc::kPointDownloadOpen, ScriptedAnswer{0, 0, "", {}, true, 1});
  std::string did = c.down.createDownloadTask(0, 7, "k", "", "k", "drivesvc:none", "", "", 204800,
                                              true, 1, 524288, {});
  c.down.startTask(did);
  c.down.stopTask(did);
  EXPECT_EQ("cancel", c.ends.waitEnd(did).kind);
  c.down.fini();
  EXPECT_EQ(1u, c.ends.endsOf(did));
}

}  // namespace

namespace {

TEST_F(SdkTest, ThePathSdkResolvesAPathItHasNotSeenByListingTheFoldersOnTheWay) {
  drivesvc::DeviceClient phone(*service_);
  std::string a, b;
  ASSERT_EQ(0, phone.createDir(main_, "Alpha", &a));
  ASSERT_EQ(0, phone.createDir(a, "Beta", &b));
  OrbiTavlenPathSDK paths;
  paths.setService(service_);
  paths.registerContext(std::make_shared<TestContext>(0));
  Await<OrbiTavlenSDK::DirItemPtr> found;
  paths.queryDirAtPath(main_, {"alpha", "BETA"}, found.callback());
  auto dir = std::get<0>(found.get());
  ASSERT_TRUE(dir);
  EXPECT_EQ(b, dir->dir_key());
  Await<OrbiTavlenSDK::DirItemPtr> missing;
  paths.queryDirAtPath(main_, {"Alpha", "Gamma"}, missing.callback());
  EXPECT_FALSE(std::get<0>(missing.get()));
  Await<OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList, bool, OrbiTavlenDataFrom, int> listed;
  paths.fetchDirFileList(a, listed.callback());
  auto r = listed.get();
  ASSERT_EQ(0, std::get<4>(r));
  ASSERT_EQ(1u, std::get<0>(r)->size());
  EXPECT_EQ("Beta", std::get<0>(r)->front()->dir_name());
}

TEST_F(SdkTest, AChangeMadeRightAfterAListingReachesTheFirstChangeFetch) {
  Client& c = *client_;
  drivesvc::DeviceClient phone(*service_);
  std::string docs, id;
  ASSERT_EQ(0, phone.createDir(main_, "Docs", &docs));
  c.meta.reset();
  EXPECT_EQ((std::vector<std::string>{"Docs/"}), c.list(main_));
  c.list(docs);
  // Another device adds a file after the listing, before the first change fetch.
  ASSERT_EQ(0, phone.putFile(docs, "late.txt", "late", &id));
  Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> first;
  c.meta.fetchCloudDirChange(first.callback());
  auto r = first.get();
  ASSERT_EQ(0, std::get<2>(r));
  ASSERT_TRUE(std::get<0>(r));
  EXPECT_EQ((std::set<std::string>{docs}), *std::get<0>(r));
  EXPECT_FALSE(std::get<1>(r));

  // A reset after the listing (a repository that went away late) leaves no cursor: the next
  // fetch cannot know what changed meanwhile, and says so.
  ASSERT_EQ(0, phone.putFile(docs, "later.txt", "later", &id));
  c.meta.reset();
  Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> afterReset;
  c.meta.fetchCloudDirChange(afterReset.callback());
  auto a = afterReset.get();
  ASSERT_EQ(0, std::get<2>(a));
  EXPECT_TRUE(std::get<1>(a)) << "overflow: everything must be looked at";
}

TEST_F(SdkTest, MarkedFoldersJoinTheNextChangeFetchAndACancelledWalkEndsOnce) {
  Client& c = *client_;
  Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> first;
  c.meta.fetchCloudDirChange(first.callback());
  ASSERT_EQ(0, std::get<2>(first.get()));
  c.meta.addChangedDirkey("marked-key");
  Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> second;
  c.meta.fetchCloudDirChange(second.callback());
  auto r = second.get();
  ASSERT_TRUE(std::get<0>(r));
  EXPECT_EQ((std::set<std::string>{"marked-key"}), *std::get<0>(r));

  // A walk held in its first listing is cancelled and ends with the cancellation, once.
  drivesvc::ScriptedAnswer late;
  late.delay = std::chrono::milliseconds(100);
  service_->script(drivesvc::kCmdDirFileList, late);
  std::atomic<int> finals{0};
  Await<int> ended;
  auto endedCb = ended.callback();
  c.meta.fetchDirFileListRecursively(
      main_, [&finals, endedCb](const std::string&, bool finished, OrbiTavlenDataFrom, int code) {
        if (finished && finals.fetch_add(1) == 0) endedCb(code);
      });
  c.meta.cancelRecursive();
  EXPECT_EQ(kOrbiErrCancelled, std::get<0>(ended.get()));
  c.list(main_);
  EXPECT_EQ(1, finals.load());
}

TEST_F(SdkTest, AStoredFileEntersTheTreeWithoutAListingAndItsFolderIsMarked) {
  Client& c = *client_;
  auto docs = c.mkdir(main_, "Docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ((std::vector<std::string>{"Docs/"}), c.list(main_));
  EXPECT_TRUE(c.list(docs->dir_key()).empty());
  tavlen::lite::FileItem first;
  ASSERT_EQ(0, c.upload(docs->dir_key(), "a.txt", local("a1", "first version"), "", &first));
  // The next listing fails: the tree must learn the file from its record alone, and a listing
  // made behind the test's back would take the failure.
  drivesvc::ScriptedAnswer refused;
  refused.businessCode = 4242;
  service_->script(drivesvc::kCmdDirFileList, refused);

  auto lookUp = [&] { return c.meta.queryFileAtPath(main_, {"Docs", "A.TXT"}); };
  EXPECT_FALSE(lookUp()) << "the upload check alone does not store a new body";
  c.meta.addChangedFile(first);
  auto found = lookUp();
  ASSERT_TRUE(found);
  EXPECT_EQ(first.file_id(), found->file_id());
  EXPECT_EQ(first.file_sha(), found->file_sha());

  // A new version replaces the entry of that name; another entry of the same id leaves.
  tavlen::lite::FileItem second;
  ASSERT_EQ(0, c.upload(docs->dir_key(), "a.txt", local("a2", "the second version"),
                        first.file_sha(), &second));
  ASSERT_EQ(first.file_id(), second.file_id());
  uint64_t files = c.meta.memoryFileCount();
  c.meta.addChangedFile(second);
  found = lookUp();
  ASSERT_TRUE(found);
  EXPECT_EQ(second.file_sha(), found->file_sha());
  EXPECT_EQ(second.file_size(), found->file_size());
  EXPECT_EQ(files, c.meta.memoryFileCount());
  tavlen::lite::FileItem renamed = second;
  renamed.set_filename("b.txt");
  c.meta.addChangedFile(renamed);
  EXPECT_FALSE(lookUp());
  EXPECT_TRUE(c.meta.queryFileAtPath(main_, {"Docs", "b.txt"}));
  EXPECT_EQ(files, c.meta.memoryFileCount());

  // A record whose name is no plain name, or that names a folder the tree never listed, is not
  // put in; the folders are marked all the same.
  tavlen::lite::FileItem odd = second;
  odd.set_filename("../c.txt");
  c.meta.addChangedFile(odd);
  drivesvc::DeviceClient phone(*service_);
  std::string other, id;
  ASSERT_EQ(0, phone.createDir(main_, "Other", &other));
  ASSERT_EQ(0, phone.putFile(other, "d.txt", "on the phone", &id));
  tavlen::lite::FileItem elsewhere = second;
  elsewhere.set_pdir_key(other);
  elsewhere.set_file_id(id);
  elsewhere.set_filename("d.txt");
  uint64_t dirs = c.meta.memoryDirCount();
  c.meta.addChangedFile(elsewhere);
  EXPECT_FALSE(c.meta.queryDirAtPath(main_, {"Other"}));
  EXPECT_FALSE(c.meta.queryFileAtPath(main_, {"Other", "d.txt"}));
  EXPECT_EQ(dirs, c.meta.memoryDirCount());
  EXPECT_EQ(files, c.meta.memoryFileCount());

  Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> changes;
  c.meta.fetchCloudDirChange(changes.callback());
  auto r = changes.get();
  ASSERT_EQ(0, std::get<2>(r));
  ASSERT_TRUE(std::get<0>(r));
  EXPECT_TRUE(std::get<0>(r)->count(docs->dir_key()));
  EXPECT_TRUE(std::get<0>(r)->count(other));
  // Nothing above listed a folder; marking alone does not either.
  c.meta.addChangedDirkey(docs->dir_key());
  int code = 0;
  c.list(docs->dir_key(), &code);
  EXPECT_EQ(4242, code);
}

// The change feed names a folder with the time of its latest change; the SDK tells its own
// commits' echo from a change another client made there right after, whatever the commit.
TEST_F(SdkTest, AFolderIsReportedAsChangedElsewhereWhenAnotherClientCommitsThereRightAfterUs) {
  Client& c = *client_;
  drivesvc::DeviceClient phone(*service_);
  using Changes = Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet>;
  auto fetch = [&c](OrbiTavlenSDK::KeySet* elsewhere) {
    Changes changes;
    c.meta.fetchCloudDirChange(changes.callback());
    auto r = changes.get();
    EXPECT_EQ(0, std::get<2>(r));
    EXPECT_FALSE(std::get<1>(r));
    *elsewhere = std::get<3>(r);
    return std::get<0>(r);
  };
  auto done = [](Await<int>& w) { return std::get<0>(w.get()); };
  int n = 0;  // numbers each case's folder F
  // Each commits into the folder F, which holds the file x.txt and the folder sub.
  using FileItem = tavlen::lite::FileItem;
  const struct {
    const char* what;
    std::function<int(const std::string& f, const FileItem& x, const tavlen::lite::DirItem& sub)>
        commit;
  } cases[] = {
      {"a created folder",
       [&](const std::string& f, const FileItem&, const tavlen::lite::DirItem&) {
         int code = -1;
         c.mkdir(f, "made", &code);
         return code;
       }},
      {"an uploaded body",
       [&](const std::string& f, const FileItem&, const tavlen::lite::DirItem&) {
         FileItem stored;
         uint64_t folderTime = 0;
         c.meta.ownCommitBegins();  // as the cloud layer does around an upload's storing
         int code = c.upload(f, "new.bin", local("new.bin", std::string(70000, 'n') + std::to_string(n)), "", &stored,
                             &folderTime);
         c.meta.ownCommitEnds(f, folderTime);
         stored.set_pdir_key(f);
         stored.set_filename("new.bin");
         c.meta.addChangedFile(stored);
         return code;
       }},
      {"an upload the drive stores at once",
       [&](const std::string& f, const FileItem&, const tavlen::lite::DirItem&) {
         int code = c.upload(f, "again.txt", local("again.txt", "x"));
         c.meta.addChangedDirkey(f);
         return code;
       }},
      {"a file rename",
       [&](const std::string&, const FileItem& x, const tavlen::lite::DirItem&) {
         auto renamed = std::make_shared<FileItem>(x);
         renamed->set_filename("y.txt");
         Await<int> w;
         c.meta.modifyFile(std::make_shared<FileItem>(x), renamed, w.callback());
         return done(w);
       }},
      {"a folder rename",
       [&](const std::string&, const FileItem&, const tavlen::lite::DirItem& sub) {
         auto renamed = std::make_shared<tavlen::lite::DirItem>(sub);
         renamed->set_dir_name("sub2");
         Await<int> w;
         c.meta.modifyDir(std::make_shared<tavlen::lite::DirItem>(sub), renamed, "", w.callback());
         return done(w);
       }},
      {"a move out of it",
       [&](const std::string& f, const FileItem& x, const tavlen::lite::DirItem&) {
         auto files = std::make_shared<std::list<std::shared_ptr<tavlen::lite::BatchOpFileRename>>>();
         files->push_back(std::make_shared<tavlen::lite::BatchOpFileRename>());
         files->back()->set_file_id(x.file_id());
         files->back()->set_filename("moved-" + std::to_string(n) + ".txt");
         Await<int> w;
         c.meta.moveDirFile(nullptr, files, f, main_, w.callback());
         return done(w);
       }},
      {"a file removal",
       [&](const std::string&, const FileItem& x, const tavlen::lite::DirItem&) {
         auto files = std::make_shared<std::list<std::shared_ptr<FileItem>>>();
         files->push_back(std::make_shared<FileItem>(x));
         Await<int> w;
         c.meta.deleteDirFile(nullptr, files, w.callback());
         return done(w);
       }},
      {"a folder removal",
       [&](const std::string&, const FileItem&, const tavlen::lite::DirItem& sub) {
         auto dirs = std::make_shared<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>>();
         dirs->push_back(std::make_shared<tavlen::lite::DiskSimpleDirItem>());
         dirs->back()->set_dir_key(sub.dir_key());
         Await<int> w;
         c.meta.deleteDirFile(dirs, nullptr, w.callback());
         return done(w);
       }},
  };
  OrbiTavlenSDK::KeySet elsewhere;
  c.list(main_);
  fetch(&elsewhere);  // sets the cursor
  for (const auto& k : cases) {
    for (bool another : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (another ? ", then another client" : ", alone"));
      const std::string name = "F" + std::to_string(n++);
      std::string f, sub;
      ASSERT_EQ(0, phone.createDir(main_, name, &f));
      ASSERT_EQ(0, phone.putFile(f, "x.txt", "x"));
      ASSERT_EQ(0, phone.createDir(f, "sub", &sub));
      c.list(main_);
      c.list(f);
      auto x = c.meta.queryFileAtPath(main_, {name, "x.txt"});
      auto subItem = c.meta.queryDirAtPath(main_, {name, "sub"});
      ASSERT_TRUE(x && subItem);
      fetch(&elsewhere);  // the phone's changes so far
      ASSERT_EQ(0, k.commit(f, *x, *subItem));
      if (another) ASSERT_EQ(0, phone.putFile(f, "phone.txt", "from the phone"));
      OrbiTavlenSDK::KeySet changed = fetch(&elsewhere);
      ASSERT_TRUE(changed && elsewhere);
      EXPECT_TRUE(changed->count(f));
      EXPECT_EQ(another, elsewhere->count(f) == 1);
      for (const std::string& key : *elsewhere) EXPECT_TRUE(changed->count(key));
    }
  }
  // A change elsewhere is told as such also with no commit of ours before it.
  std::string other;
  ASSERT_EQ(0, phone.createDir(main_, "Other", &other));
  fetch(&elsewhere);
  ASSERT_EQ(0, phone.putFile(other, "o.txt", "o"));
  OrbiTavlenSDK::KeySet changed = fetch(&elsewhere);
  ASSERT_TRUE(changed && elsewhere);
  EXPECT_EQ((std::set<std::string>{other}), *changed);
  EXPECT_EQ((std::set<std::string>{other}), *elsewhere);
}

// A block upload's storing runs beside the SDK's commands, and the drive may show it before its
// time reaches the SDK: a feed answer that reports the folder then waits for the storing's end
// and reports the folder as the echo it is.
TEST_F(SdkTest, AFeedAnswerWaitsForTheTimeOfAStoringUnderWayBeforeItCallsItsFolderChangedElsewhere) {
  Client& c = *client_;
  c.meta.setOwnCommitWait(std::chrono::seconds(60));
  using Changes = Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet>;
  drivesvc::DeviceClient phone(*service_);
  std::string f;
  ASSERT_EQ(0, phone.createDir(main_, "Stored", &f));
  c.list(main_);
  Changes first;
  c.meta.fetchCloudDirChange(first.callback());  // sets the cursor
  first.get();

  c.meta.ownCommitBegins();
  tavlen::lite::FileItem stored;
  uint64_t folderTime = 0;
  ASSERT_EQ(0, c.upload(f, "new.bin", local("new.bin", std::string(70000, 's')), "", &stored,
                        &folderTime));
  ASSERT_NE(0u, folderTime);
  Changes changes;
  c.meta.fetchCloudDirChange(changes.callback());
  // Not answered while the storing is under way (it would have come within milliseconds).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (changes.calls() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(0, changes.calls()) << "the folder was reported before the storing's time was known";
  c.meta.ownCommitEnds(f, folderTime);
  auto r = changes.get();
  ASSERT_EQ(0, std::get<2>(r));
  ASSERT_TRUE(std::get<0>(r) && std::get<3>(r));
  EXPECT_TRUE(std::get<0>(r)->count(f));
  EXPECT_FALSE(std::get<3>(r)->count(f)) << "the echo of our own storing read as a change elsewhere";
}

// A held change fetch: one request that waits for a change instead of being asked again and
// again.  Its client talks to the service through a counter of change-feed answers, so a test
// changes the drive only after the fetch's first answer (which then cannot carry the change).
class HeldFetchTest : public SdkTest {
 protected:
  using Changes = Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet>;
  static constexpr std::chrono::minutes kLongHold{10};  // longer than any wait of a test

  void SetUp() override {
    SdkTest::SetUp();
    counting_ = std::make_shared<drivetest::FeedCountingDrive>(service_);
    watcher_.reset(new Client(counting_, dir_ + "/tmp"));
    watcher_->list(main_);  // the listing sets the change cursor
  }
  void TearDown() override {
    watcher_.reset();
    SdkTest::TearDown();
  }
  // Starts a held fetch and returns once its first answer was given.
  uint64_t holdFetch(Changes& changes, std::chrono::milliseconds hold = kLongHold) {
    const int before = counting_->feedAnswers();
    const uint64_t id = watcher_->meta.fetchCloudDirChange(changes.callback(), hold);
    EXPECT_TRUE(counting_->waitForFeedAnswers(before + 1, kWait));
    return id;
  }

  std::shared_ptr<drivetest::FeedCountingDrive> counting_;
  std::unique_ptr<Client> watcher_;
};

TEST_F(HeldFetchTest, ACommitThroughAnotherServiceOnTheFolderOrAMarkHereEndsAHold) {
  struct Case {
    const char* what;
    std::function<std::string()> change;  // makes the change; the folder key it must report
  };
  const Case cases[] = {
      {"a folder created through a second service object on the folder",
       [&] {
         auto other = drivesvc::LocalDriveService::open({dir_ + "/service"});
         EXPECT_TRUE(other);
         if (!other) return std::string();
         drivesvc::DeviceClient phone(*other);
         std::string key;
         EXPECT_EQ(0, phone.createDir(main_, "Docs", &key));
         return main_;
       }},
      {"a folder created through this process's own service",
       [&] {
         auto docs = client_->mkdir(main_, "Local");
         EXPECT_TRUE(docs);
         return main_;
       }},
      {"a folder marked changed here",
       [&] {
         watcher_->meta.addChangedDirkey("marked-key");
         return std::string("marked-key");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Changes held;
    holdFetch(held);
    EXPECT_EQ(0, held.calls()) << "nothing changed yet";
    const std::string key = c.change();
    auto r = held.get();  // well before the hold's end
    ASSERT_EQ(0, std::get<2>(r));
    ASSERT_TRUE(std::get<0>(r));
    EXPECT_EQ((std::set<std::string>{key}), *std::get<0>(r));
    EXPECT_FALSE(std::get<1>(r));
  }
}

TEST_F(HeldFetchTest, AHoldWithoutAChangeEndsAfterItsTimeWithAnEmptySetAfterAskingAgain) {
  const int before = counting_->feedAnswers();
  Changes held;
  watcher_->meta.fetchCloudDirChange(held.callback(), std::chrono::milliseconds(20));
  auto r = held.get();
  ASSERT_EQ(0, std::get<2>(r));
  ASSERT_TRUE(std::get<0>(r));
  EXPECT_TRUE(std::get<0>(r)->empty());
  EXPECT_FALSE(std::get<1>(r));
  EXPECT_TRUE(counting_->waitForFeedAnswers(before + 2, kWait))
      << "the feed is asked at the hold's end";
  EXPECT_EQ(1, held.calls());
}

TEST_F(HeldFetchTest, AnAbandonedHoldEndsAtOnceAndTheSdkGoesWithoutWaitingForOne) {
  Changes held;
  const uint64_t id = holdFetch(held);
  watcher_->meta.abandonCloudDirChange(id);
  auto r = held.get();
  ASSERT_EQ(0, std::get<2>(r));
  ASSERT_TRUE(std::get<0>(r));
  EXPECT_TRUE(std::get<0>(r)->empty());
  watcher_->meta.abandonCloudDirChange(id);  // ended: ignored

  // The feed's changes were not taken: a change made now reaches the next fetch.
  drivesvc::DeviceClient phone(*service_);
  std::string key;
  ASSERT_EQ(0, phone.createDir(main_, "Later", &key));
  Changes next;
  watcher_->meta.fetchCloudDirChange(next.callback());
  auto n = next.get();
  ASSERT_TRUE(std::get<0>(n));
  EXPECT_EQ((std::set<std::string>{main_}), *std::get<0>(n));

  // An SDK destroyed while it holds a fetch goes at once; the fetch never calls back.
  Changes never;
  holdFetch(never);
  auto gone = std::async(std::launch::async, [&] { watcher_.reset(); });
  EXPECT_EQ(std::future_status::ready, gone.wait_for(std::chrono::seconds(5)))
      << "the hold is ten minutes";
  gone.wait();
  EXPECT_EQ(0, never.calls());
  ASSERT_EQ(0, phone.createDir(main_, "AfterTheSdk", &key));  // no signal reaches it
}

// A watch that opens after a reset, with no cursor yet, only takes the feed's position: its
// owner looks at everything after it, and every listing with a position comes after it.  A
// listing that went ahead without the position (its request failed) may lie before a change
// the feed then no longer reports, and the watch says overflow.
TEST_F(HeldFetchTest, AWatchOpeningWithNoCursorSaysOverflowOnlyAfterAListingWithoutAPosition) {
  const struct {
    const char* what;
    bool listedWithoutPosition;
  } rows[] = {
      {"nothing listed since the reset", false},
      {"a listing went ahead without the feed's position", true},
  };
  drivesvc::DeviceClient phone(*service_);
  int made = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    watcher_->meta.reset();
    if (row.listedWithoutPosition) {
      ScriptedAnswer refused;
      refused.businessCode = 1002;
      service_->script(drivesvc::kCmdDirChanges, refused);
      int code = -1;
      watcher_->list(main_, &code);
      ASSERT_EQ(0, code) << "the listing goes on without the position";
    }
    Changes held;
    holdFetch(held);
    if (row.listedWithoutPosition) {
      auto r = held.get();
      ASSERT_EQ(0, std::get<2>(r));
      EXPECT_TRUE(std::get<1>(r)) << "overflow: a change may lie before the position";
      continue;
    }
    // Held on; a change made now is what its answer reports.
    std::string key;
    ASSERT_EQ(0, phone.createDir(main_, "Opened" + std::to_string(++made), &key));
    auto r = held.get();
    ASSERT_EQ(0, std::get<2>(r));
    ASSERT_TRUE(std::get<0>(r));
    EXPECT_EQ((std::set<std::string>{main_}), *std::get<0>(r));
    EXPECT_FALSE(std::get<1>(r)) << "the opening is no overflow";
    EXPECT_EQ(1, held.calls());
  }
}

TEST_F(SdkTest, AStoredFileOutlivesAListingAskedForBeforeIt) {
  Client& c = *client_;
  auto docs = c.mkdir(main_, "Docs");
  ASSERT_TRUE(docs);
  c.list(main_);
  c.list(docs->dir_key());
  Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> first;
  c.meta.fetchCloudDirChange(first.callback());
  ASSERT_EQ(0, std::get<2>(first.get()));

  // Hold the SDK's callbacks: the listing's answer waits behind this one.
  std::promise<void> entered, release;
  std::shared_future<void> gate = release.get_future().share();
  c.meta.fetchCloudDirChange([&entered, gate](OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet) {
    entered.set_value();
    gate.wait();
  });
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kWait));
  Await<OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList, bool, OrbiTavlenDataFrom, int> early;
  c.meta.fetchDirFileList(docs->dir_key(), early.callback(), false);

  // Stored while that listing is under way; the service never had it in a listing.
  tavlen::lite::FileItem stored;
  stored.set_pdir_key(docs->dir_key());
  stored.set_file_id("stored-id");
  stored.set_filename("new.txt");
  stored.set_file_sha(std::string(20, '\x01'));
  c.meta.addChangedFile(stored);
  release.set_value();
  ASSERT_EQ(0, std::get<4>(early.get()));
  auto found = c.meta.queryFileAtPath(main_, {"Docs", "new.txt"});
  ASSERT_TRUE(found) << "a listing asked for before the file was stored must not drop it";
  EXPECT_EQ("stored-id", found->file_id());
  EXPECT_EQ(1u, c.meta.memoryFileCount());

  // A listing asked for afterwards is the service's word.
  EXPECT_TRUE(c.list(docs->dir_key()).empty());
  EXPECT_FALSE(c.meta.queryFileAtPath(main_, {"Docs", "new.txt"}));
  EXPECT_EQ(0u, c.meta.memoryFileCount());
}

}  // namespace

namespace {

// A service that answers every command with bytes a test chose, from a thread of its own.
class CannedService : public drivesvc::DriveService {
 public:
  std::function<std::string(uint32_t, const std::string&)> answer;
  std::vector<drivesvc::Account> accounts() override { return {drivesvc::Account{1, "a", "a"}}; }
  void signIn(const std::map<std::string, std::string>&,
              std::function<void(int32_t, const drivesvc::Account&)>) override {}
  drivesvc::RequestId sendRequest(uint64_t, uint32_t cmd, const std::string& body,
                                  drivesvc::ReplyCallback done) override {
    drivesvc::Reply reply;
    reply.body = answer(cmd, body);
    loop_.post([done, reply] { done(reply); });
    return ++id_;
  }
  bool cancelRequest(drivesvc::RequestId) override { return false; }
  drivesvc::SubscriptionId subscribePush(uint64_t, drivesvc::PushCallback) override { return 0; }
  void unsubscribePush(drivesvc::SubscriptionId) override {}
  void openUpload(uint64_t, const std::string&,
                  std::function<void(int32_t, std::shared_ptr<drivesvc::UploadStream>)>) override {}
  void openDownload(
      uint64_t, const std::string&, const std::string&,
      std::function<void(int32_t, std::shared_ptr<drivesvc::DownloadStream>)>) override {}

 private:
  std::atomic<int64_t> id_{0};
  drivesvc::TaskLoop loop_{"canned"};
};

std::string listingPage(const std::vector<std::string>& dirNames, bool finished,
                        const std::string& version) {
  tavlen::lite::MsgBody env;
  auto* page = env.mutable_rspmsg_body()->mutable_diskdirfileinfolistmsgrsp_body();
  int n = 0;
  for (const auto& name : dirNames) {
    auto* d = page->add_diritem_items();
    d->set_dir_key("k" + std::to_string(n++));
    d->set_dir_name(name);
  }
  page->set_finish_flag(finished);
  page->set_server_version(version);
  return env.SerializeAsString();
}

TEST(SdkAnswers, ListingsFromTheServiceKeepOnlyPlainNamesAndDamagedAnswersFailCleanly) {
  auto canned = std::make_shared<CannedService>();
  OrbiTavlenSDK sdk;
  sdk.setService(canned);
  sdk.setRequestTimeout(std::chrono::seconds(10));
  auto list = [&sdk] {
    Await<OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList, bool, OrbiTavlenDataFrom, int> w;
    sdk.fetchDirFileList("root", w.callback(), false);
    return w.get();
  };

  canned->answer = [](uint32_t, const std::string&) {
    return listingPage({"..", ".", "", "a/b", "a\\b", std::string("a\0b", 3), "\xc0\xaf", "fine"},
                       true, "8");
  };
  auto r = list();
  ASSERT_EQ(0, std::get<4>(r));
  ASSERT_EQ(1u, std::get<0>(r)->size());
  EXPECT_EQ("fine", std::get<0>(r)->front()->dir_name());
  EXPECT_FALSE(sdk.queryDirAtPath("root", {".."}));

  // A page that claims more but never advances ends the listing instead of repeating.
  canned->answer = [](uint32_t, const std::string&) { return listingPage({"x"}, false, "0"); };
  EXPECT_EQ(0, std::get<4>(list()));

  // Bytes that are no envelope, and a truncated one.
  for (std::string bad :
       {std::string("\xff\xff\xff\xff", 4), listingPage({"one", "two"}, true, "2").substr(0, 9)}) {
    canned->answer = [bad](uint32_t, const std::string&) { return bad; };
    EXPECT_EQ(kOrbiErrBadAnswer, std::get<4>(list()));
  }
}

}  // namespace

namespace {

// The envelope written around a request is the one the message library writes for it: the
// service reads back the same request, whatever its length (one- and multi-byte lengths).
TEST(SdkEnvelope, TheWrittenEnvelopeIsTheSerializedEnvelopeOfTheRequest) {
  for (size_t nameLength : {size_t(0), size_t(1), size_t(100), size_t(200), size_t(70000)}) {
    SCOPED_TRACE(nameLength);
    tavlen::lite::ReqMsgBody body;
    if (nameLength) {
      auto* q = body.mutable_diskdircreatemsgreq_body();
      q->set_pdir_key(std::string(16, 'k'));
      q->set_dir_name(std::string(nameLength, 'n'));
    }
    tavlen::lite::MsgBody expected;
    *expected.mutable_reqmsg_body() = body;
    std::string written = drivesdk::SdkChannel::envelope(body);
    EXPECT_EQ(expected.SerializePartialAsString(), written);
    tavlen::lite::MsgBody read;
    ASSERT_TRUE(read.ParsePartialFromString(written));
    ASSERT_TRUE(read.has_reqmsg_body());
    EXPECT_EQ(body.SerializePartialAsString(), read.reqmsg_body().SerializePartialAsString());
  }
}

}  // namespace

namespace {

// A source of patterned bytes that gives at most `most` bytes a read, ends early at `end` and
// fails from `failAt` on; it notes how far it was asked to read.
struct Source {
  uint64_t size;
  size_t most;
  uint64_t end = UINT64_MAX;
  uint64_t failAt = UINT64_MAX;
  std::atomic<uint64_t> reached{0};
  static char at(uint64_t i) { return static_cast<char>(i * 7 + (i >> 9)); }
  int64_t read(uint64_t offset, char* to, size_t n) {
    if (offset >= failAt) return -1;
    const uint64_t stop = std::min(size, end);
    if (offset >= stop) return 0;
    n = static_cast<size_t>(std::min<uint64_t>({n, most, stop - offset}));
    for (size_t i = 0; i < n; ++i) to[i] = at(offset + i);
    uint64_t r = reached.load();
    while (offset + n > r && !reached.compare_exchange_weak(r, offset + n)) {
    }
    return static_cast<int64_t>(n);
  }
};

TEST(ReadAhead, PiecesComeWholeAlignedAndInOrderWithTheReaderAFewPiecesAhead) {
  const size_t piece = 65536;
  struct Case {
    uint64_t size;
    size_t most;  // the source's longest read: short reads are followed up
  } cases[] = {{0, piece}, {1, piece}, {piece, piece}, {5 * piece + 77, piece},
               {5 * piece + 77, 1000}, {3 * piece, 3 * piece}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, reads of " + std::to_string(c.most));
    Source source{c.size, c.most};
    drivesdk::ReadAhead ahead(
        [&source](uint64_t at, char* to, size_t n) { return source.read(at, to, n); }, c.size,
        piece, 2);
    uint64_t taken = 0;
    const char* data;
    size_t n;
    while (ahead.next(&data, &n)) {
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(data) % drivesdk::ReadAhead::kAlign);
      if (taken + piece <= c.size) {
        EXPECT_EQ(piece, n);
      }
      for (size_t i = 0; i < n; ++i) {
        if (data[i] != Source::at(taken + i)) FAIL() << "byte " << taken + i;
      }
      taken += n;
      // Two slots: the piece taken and at most the next one read.
      EXPECT_LE(source.reached.load(), taken + piece);
    }
    EXPECT_EQ(c.size, taken);
    EXPECT_FALSE(ahead.failed());
  }
}

TEST(ReadAhead, ASourceThatEndsEarlyOrFailsEndsTheReadingAfterItsWholePieces) {
  const size_t piece = 8192;
  const uint64_t size = 6 * piece;
  struct Case {
    const char* what;
    uint64_t end, failAt;
    uint64_t delivered;  // bytes taken before next() says no
  } cases[] = {
      {"ends in the fourth piece", 3 * piece + 10, UINT64_MAX, 3 * piece},
      {"ends at a piece's end", 2 * piece, UINT64_MAX, 2 * piece},
      {"fails in the second piece", UINT64_MAX, piece + 100, piece},
      {"fails at once", UINT64_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Source source{size, 3000, c.end, c.failAt};
    drivesdk::ReadAhead ahead(
        [&source](uint64_t at, char* to, size_t n) { return source.read(at, to, n); }, size,
        piece, 3);
    uint64_t taken = 0;
    const char* data;
    size_t n;
    while (ahead.next(&data, &n)) taken += n;
    EXPECT_EQ(c.delivered, taken);
    EXPECT_TRUE(ahead.failed());
    EXPECT_FALSE(ahead.next(&data, &n)) << "it stays ended";
  }
  // Given up before the end: the reader, waiting for a free piece, ends with it.
  Source source{size, piece};
  {
    drivesdk::ReadAhead ahead(
        [&source](uint64_t at, char* to, size_t n) { return source.read(at, to, n); }, size,
        piece, 2);
    const char* data;
    size_t n;
    ASSERT_TRUE(ahead.next(&data, &n));
  }
  EXPECT_LE(source.reached.load(), 2 * piece);
}

// Tasks of a queue under test, their cancellations recorded by name under one lock.
struct QueueTasks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> cancelled;
  // Adds a task that runs `run` (no lock held) and then ends itself; returns its id.
  std::string add(drivesdk::TransferQueue& queue, const std::string& name,
                  std::function<void(drivesdk::TransferQueue::Task&)> run) {
    auto task = std::make_shared<drivesdk::TransferQueue::Task>();
    task->run = [&queue, run](drivesdk::TransferQueue::Task& t) {
      run(t);
      queue.claimEnd(t);
    };
    task->cancelled = [this, name] {
      std::lock_guard<std::mutex> lock(mutex);
      cancelled.push_back(name);
      changed.notify_all();
    };
    return queue.add("t", task);
  }
};

// One worker held by a first task while the others are started, held back, stopped and started
// again: the worker then takes the tasks not held back in the order they were started, then the
// held-back ones in theirs; a task stopped while queued never runs and ends with its
// cancellation.
TEST(TransferQueueOrder, TasksRunInStartOrderWithHeldBackOnesLastAndStoppedOnesNever) {
  drivesdk::TransferQueue queue("ordertest", 1);
  QueueTasks tasks;
  std::mutex& mutex = tasks.mutex;
  std::condition_variable& changed = tasks.changed;
  std::vector<std::string>& cancelled = tasks.cancelled;
  bool release = false;
  std::vector<std::string> ran;
  std::map<std::string, std::string> ids;  // name -> id
  auto make = [&](const std::string& name) {
    ids[name] = tasks.add(queue, name, [&, name](drivesdk::TransferQueue::Task&) {
      std::unique_lock<std::mutex> lock(mutex);
      if (name == "first") changed.wait(lock, [&] { return release; });
      ran.push_back(name);
      changed.notify_all();
    });
  };
  for (const char* name : {"first", "a", "b", "c", "d", "e", "f", "g"}) make(name);
  queue.start(ids["first"]);
  queue.delay({ids["b"]});  // held back before its start
  for (const char* name : {"e", "b", "a", "g", "c", "d", "f"}) queue.start(ids[name]);
  queue.delay({ids["e"], ids["c"], "t-unknown"});  // held back while queued
  queue.stop(ids["g"]);
  queue.stop(ids["d"]);
  queue.start(ids["d"]);  // a stopped task does not come back
  {
    std::unique_lock<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return ran.size() == 6 && cancelled.size() == 2; }));
  }
  EXPECT_EQ((std::vector<std::string>{"first", "a", "f", "e", "b", "c"}), ran);
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ((std::vector<std::string>{"d", "g"}), cancelled);
  queue.shutdown();
}

// runHere: a created task runs on the caller's thread and has ended when the call returns; a
// task stopped, started or unknown is not run (the stopped one ends with its cancellation);
// a shutdown on another thread asks a task running here to stop and returns only after it
// ended.
TEST(TransferQueueHere, ACreatedTaskRunsOnTheCallerAndShutdownWaitsForIt) {
  drivesdk::TransferQueue queue("heretest", 1);
  QueueTasks tasks;
  std::mutex& mutex = tasks.mutex;
  std::condition_variable& changed = tasks.changed;
  std::vector<std::string>& cancelled = tasks.cancelled;
  std::map<std::string, std::thread::id> ranOn;
  bool waiting = false;
  std::atomic<bool> ended{false};
  auto make = [&](const std::string& name) {
    return tasks.add(queue, name, [&, name](drivesdk::TransferQueue::Task& t) {
      std::unique_lock<std::mutex> lock(mutex);
      ranOn[name] = std::this_thread::get_id();
      changed.notify_all();
      if (name != "long") return;
      waiting = true;
      // The stop request comes as a flag (as the upload's loop sees it), with no wake-up.
      while (!t.stopRequested) changed.wait_for(lock, std::chrono::milliseconds(5));
      ended = true;
    });
  };
  const std::string here = make("here"), stopped = make("stopped"), started = make("started");
  EXPECT_TRUE(queue.runHere(here));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(1u, ranOn.count("here"));
    EXPECT_EQ(std::this_thread::get_id(), ranOn["here"]);
  }
  EXPECT_FALSE(queue.runHere(here));  // ended: not run again
  queue.stop(stopped);
  EXPECT_FALSE(queue.runHere(stopped));
  queue.start(started);
  EXPECT_FALSE(queue.runHere(started));
  EXPECT_FALSE(queue.runHere("t-unknown"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return ranOn.count("started") == 1 && cancelled.size() == 1;
    }));
    EXPECT_EQ((std::vector<std::string>{"stopped"}), cancelled);
    EXPECT_NE(std::this_thread::get_id(), ranOn["started"]);
    EXPECT_EQ(0u, ranOn.count("stopped"));
  }

  const std::string longOne = make("long");
  std::thread caller([&] { EXPECT_TRUE(queue.runHere(longOne)); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; }));
  }
  queue.shutdown();
  EXPECT_TRUE(ended.load());
  caller.join();
  // A task made after the shutdown runs here as before it (like a later start).
  const std::string after = make("after");
  EXPECT_TRUE(queue.runHere(after));
}

}  // namespace
