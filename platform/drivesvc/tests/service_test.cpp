// The service's answers by command id, its checks of names, digests and moves, the scripted
// behaviours tests rely on, push delivery, and an open beside another process's.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "auto_update_client.pb.h"
#include "cloud_config_client.pb.h"
#include "kyx_openid_proxy.pb.h"
#include "push_client.pb.h"
#include "pwd.pb.h"
#include "platform/drivesvc/BodyStore.h"
#include "platform/drivesvc/DriveStore.h"
#include "service_fixture.h"
#include "tavlen_act_client.pb.h"

using namespace svctest;
using drivesvc::ScriptedAnswer;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    drivesvc::LocalServiceOptions options(dir_ + "/service");
    // Bodies of a few pieces already take the direct path, so that the tests' bodies reach it.
    options.directFrom = drivesvc::FileAppender::kPiece;
    service_ = drivesvc::LocalDriveService::open(options);
    ASSERT_TRUE(service_);
    main_ = mainKey(*service_);
    ASSERT_EQ(16u, main_.size());
  }
  void TearDown() override {
    service_.reset();
    removeTree(dir_);
  }
  // The upload of `content` as `name` in the main folder, opened on the caller's thread.
  std::shared_ptr<drivesvc::UploadStream> openHere(const std::string& name,
                                                   const std::string& content) {
    Answer check = uploadCheck(*service_, main_, name, content);
    EXPECT_EQ(0, check.code());
    int32_t code = -1;
    std::shared_ptr<drivesvc::UploadStream> stream;
    EXPECT_TRUE(service_->openUploadHere(
        0, check.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).check_key(), &code,
        &stream));
    EXPECT_EQ(0, code);
    return stream;
  }

  std::string dir_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
  std::string main_;
};

TEST_F(ServiceTest, EveryCommandTheSystemSendsGetsItsResponse) {
  ASSERT_EQ(0, service_->setPassword(drivesvc::kDefaultUin, drivesvc::PasswordKind::kSecond,
                                     drivesvc::passwordDigest("second")));
  for (uint32_t cmd :
       {2201u, 2204u, 2209u, 2630u, 245314u, 207000u, 207001u, 207002u, 11005u, 13001u, 13002u,
        15012u, 17001u, 17003u, 17081u, 17082u, 203002u, 243102u, 244320u}) {
    SCOPED_TRACE(cmd);
    tavlen::ReqMsgBody req;
    const auto* ext = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
        tavlen::ReqMsgBody::descriptor(), static_cast<int>(cmd));
    ASSERT_TRUE(ext);
    req.GetReflection()->MutableMessage(&req, ext);
    if (cmd == 243102)
      req.MutableExtension(tavlen::KyxLoginTicketGetMsgReq_body)->set_uin(drivesvc::kDefaultUin);
    if (cmd == 11005)
      req.MutableExtension(tavlen::PwdVerifyMsgReq_body)
          ->set_pwd_md5(drivesvc::passwordDigest("second"));
    Answer a = call(*service_, cmd, req);
    ASSERT_TRUE(a.arrived);
    EXPECT_EQ(0, a.code());
    const auto* rext = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
        tavlen::RspMsgBody::descriptor(), static_cast<int>(cmd));
    ASSERT_TRUE(rext);
    EXPECT_TRUE(a.rsp.GetReflection()->HasField(a.rsp, rext))
        << "the response carries its extension";
    tavlen::MsgBody full;
    EXPECT_TRUE(full.ParseFromString(a.reply.body)) << "required fields are set";
  }
  tavlen::ReqMsgBody none;
  EXPECT_EQ(drivesvc::kErrUnknownCommand, call(*service_, 999999, none).code());
  EXPECT_EQ(drivesvc::kErrNotSignedIn, call(*service_, 2201, none, 4242).reply.serviceCode);
}

TEST_F(ServiceTest, TheSynchronizeIntervalIsOfferedAndCanBeSet) {
  auto interval = [&] {
    tavlen::ReqMsgBody req;
    req.MutableExtension(tavlen::DiskConfigGetMsgReq_body);
    Answer a = call(*service_, 207000, req);
    for (const auto& item :
         a.rsp.GetExtension(tavlen::DiskConfigGetMsgRsp_body).key_value_info().items())
      if (item.key() == "Synchronize_interval") return item.value();
    return std::string("missing");
  };
  EXPECT_EQ("600", interval());
  tavlen::ReqMsgBody set;
  auto* item = set.MutableExtension(tavlen::CloudConfigSetMsgReq_body)->add_item();
  item->set_key("Synchronize_interval");
  item->set_value("300");
  ASSERT_EQ(0, call(*service_, 207002, set).code());
  EXPECT_EQ("300", interval());
}

TEST_F(ServiceTest, NamesAreCheckedAndSiblingsDifferWithoutRegardToCase) {
  struct {
    std::string name;
    int32_t code;
  } cases[] = {
      {"", drivesvc::kErrBadName},
      {".", drivesvc::kErrBadName},
      {"..", drivesvc::kErrBadName},
      {"a/b", drivesvc::kErrBadName},
      {"a\\b", drivesvc::kErrBadName},
      {std::string("a\0b", 3), drivesvc::kErrBadName},
      {"\xff\xfe", drivesvc::kErrBadName},
      {std::string(256, 'n'), drivesvc::kErrBadName},
      {std::string(255, 'n'), 0},
      {"Fotos", 0},
      {"FOTOS", drivesvc::kErrNameExists},
      {"fotos", drivesvc::kErrNameExists},
      {"Ünïcode ✓", 0},
      {"ÜNÏCODE ✓", drivesvc::kErrNameExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, createDirCode(*service_, main_, c.name));
  }
  EXPECT_EQ(drivesvc::kErrNameExists,
            put(*service_, main_, "fOtOs", "a file under a folder's name"));
  EXPECT_EQ(drivesvc::kErrNotFound, createDirCode(*service_, std::string(16, 'x'), "orphan"));
}

TEST_F(ServiceTest, FolderChecksDigestsMatchOnlyWhatTheFolderHolds) {
  EXPECT_EQ(drivesvc::toHex(drivesvc::sha1("docs\\\r\n")), drivesvc::folderCheckDigest("Docs", {}));
  std::string key, subKey;
  ASSERT_EQ(0, createDirCode(*service_, main_, "Docs", &key));
  ASSERT_EQ(0, createDirCode(*service_, key, "Sub", &subKey));
  ASSERT_EQ(0, put(*service_, subKey, "A.txt", "alpha"));

  std::string whole = drivesvc::folderCheckDigest(
      "Docs", {{"Sub", true, ""}, {"Sub\\A.txt", false, drivesvc::sha1("alpha")}});
  auto rename = [&](const std::string& to, const std::string& digest) {
    tavlen::ReqMsgBody req;
    auto* r = req.MutableExtension(tavlen::DiskDirAttrModifyMsgReq_body);
    r->set_ppdir_key("");
    r->set_pdir_key(main_);
    r->set_dir_key(key);
    r->set_dst_dir_name(to);
    r->set_dir_check_sha1(digest);
    return call(*service_, drivesvc::kCmdDirModify, req).code();
  };
  EXPECT_EQ(drivesvc::kErrShaMismatch, rename("X", drivesvc::folderCheckDigest("Other", {})));
  EXPECT_EQ(drivesvc::kErrShaMismatch,
            rename("X", drivesvc::folderCheckDigest("Docs", {{"Sub", true, ""}})));
  EXPECT_EQ(0, rename("Papers", whole));
  EXPECT_EQ(0, rename("Docs2", drivesvc::folderCheckDigest("Papers", {})));

  // A folder cannot move into its own subtree.
  tavlen::ReqMsgBody move;
  auto* m = move.MutableExtension(tavlen::DiskDirFileBatchMoveMsgReq_body);
  m->set_src_ppdir_key("");
  m->set_src_pdir_key(main_);
  m->set_dst_ppdir_key("");
  m->set_dst_pdir_key(subKey);
  m->add_dir_list()->set_dir_key(key);
  EXPECT_EQ(drivesvc::kErrBadRequest, call(*service_, drivesvc::kCmdDirFileMove, move).code());
  EXPECT_EQ((std::vector<std::string>{"Docs2/"}), names(*service_, main_));
}

// A folder deletion is checked against what the folder holds now: a digest that does not cover
// a file another device added after the client's scan (the folder's own line alone, or an
// older content) is refused and nothing is removed.
TEST_F(ServiceTest, AFolderDeletionWhoseDigestMissesTheCurrentContentIsRefused) {
  std::string key, emptyKey;
  ASSERT_EQ(0, createDirCode(*service_, main_, "Docs", &key));
  ASSERT_EQ(0, put(*service_, key, "A.txt", "alpha"));
  ASSERT_EQ(0, createDirCode(*service_, main_, "Empty", &emptyKey));
  const std::string known = drivesvc::folderCheckDigest(
      "Docs", {{"A.txt", false, drivesvc::sha1("alpha")}});
  ASSERT_EQ(0, put(*service_, key, "B.txt", "added by another device"));
  auto remove = [&](const std::string& dirKey, const std::string& digest) {
    tavlen::ReqMsgBody req;
    auto* r = req.MutableExtension(tavlen::DiskDirFileBatchDeleteExMsgReq_body);
    auto* d = r->add_dir_list();
    d->set_pdir_key(main_);
    d->set_dir_key(dirKey);
    d->set_dir_check_sha1(digest);
    return call(*service_, drivesvc::kCmdDirFileDelete, req).code();
  };
  EXPECT_EQ(drivesvc::kErrShaMismatch, remove(key, drivesvc::folderCheckDigest("Docs", {})));
  EXPECT_EQ(drivesvc::kErrShaMismatch, remove(key, known));
  EXPECT_EQ((std::vector<std::string>{"A.txt", "B.txt"}), names(*service_, key));
  EXPECT_EQ(0, remove(key, drivesvc::folderCheckDigest(
                               "Docs", {{"A.txt", false, drivesvc::sha1("alpha")},
                                        {"B.txt", false, drivesvc::sha1("added by another device")}})));
  EXPECT_EQ(0, remove(emptyKey, drivesvc::folderCheckDigest("Empty", {})));
  EXPECT_TRUE(names(*service_, main_).empty());
}

TEST_F(ServiceTest, ScriptedCodesDelaysAndSilenceReplaceTheUsualAnswer) {
  tavlen::ReqMsgBody req;
  req.MutableExtension(tavlen::TavlenActGetActivityMsgReq_body);
  ScriptedAnswer forced;
  forced.businessCode = 1002;
  forced.text = "busy";
  service_->script(17001, forced);
  Answer a = call(*service_, 17001, req);
  EXPECT_EQ(1002, a.reply.businessCode);
  EXPECT_EQ("busy", a.reply.text);
  EXPECT_EQ(0, call(*service_, 17001, req).code())
      << "a script applies to as many requests as it says";

  ScriptedAnswer late;
  late.delay = std::chrono::milliseconds(50);
  service_->script(17001, late);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, call(*service_, 17001, req).code());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  ScriptedAnswer silent;
  silent.silent = true;
  service_->script(17001, silent);
  std::atomic<int> answered{0};
  tavlen::MsgBody env;
  *env.mutable_reqmsg_body() = req;
  drivesvc::RequestId id = service_->sendRequest(0, 17001, env.SerializeAsString(),
                                                 [&](const drivesvc::Reply&) { ++answered; });
  service_->drain();
  EXPECT_EQ(1u, service_->pendingRequests());
  EXPECT_TRUE(service_->cancelRequest(id));
  EXPECT_FALSE(service_->cancelRequest(id));
  service_->drain();
  EXPECT_EQ(0, answered.load());
}

TEST_F(ServiceTest, PushMessagesReachTheAccountsSubscribersUntilTheyLeave) {
  std::mutex m;
  std::vector<drivesvc::PushMessage> got;
  auto id = service_->subscribePush(drivesvc::kDefaultUin, [&](const drivesvc::PushMessage& p) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(p);
  });
  service_->pushTo(drivesvc::kDefaultUin, "push",
                   drivesvc::LocalDriveService::pushBody(301, 2, "upload logs"));
  service_->pushTo(777, "push", "for someone else");
  service_->drain();
  service_->unsubscribePush(id);
  service_->pushTo(drivesvc::kDefaultUin, "push", "too late");
  service_->drain();
  ASSERT_EQ(1u, got.size());
  tavlen::SyncBoxPushBody body;
  ASSERT_TRUE(body.ParseFromString(got[0].data));
  ASSERT_EQ(3, body.push_key_val_list_size());
  EXPECT_EQ("push_type", body.push_key_val_list(0).key());
  EXPECT_EQ("301", body.push_key_val_list(0).val());
  EXPECT_EQ("upload logs", body.push_key_val_list(2).val());
}

TEST_F(ServiceTest, ADamagedOrOversizedRequestIsRefusedWithoutAChange) {
  auto raw = [&](const std::string& bytes) {
    auto p = std::make_shared<std::promise<drivesvc::Reply>>();
    service_->sendRequest(0, drivesvc::kCmdDirCreate, bytes,
                          [p](const drivesvc::Reply& r) { p->set_value(r); });
    return p->get_future().get().code();
  };
  EXPECT_EQ(drivesvc::kErrBadRequest, raw(std::string("\x0a\xff\xff\xff\xff\x0f", 6)));
  EXPECT_EQ(drivesvc::kErrBadRequest, raw(""));
  EXPECT_EQ(drivesvc::kErrTooLarge, raw(std::string(17u << 20, '\0')));
  EXPECT_TRUE(names(*service_, main_).empty());
}

}  // namespace

namespace {

TEST_F(ServiceTest, MutatedRequestsOfEveryCommandAreAnsweredWithoutHarm) {
  // Valid requests of each handled command, then many byte-level mutations of them.
  std::vector<std::pair<uint32_t, std::string>> seeds;
  auto seed = [&](uint32_t cmd, const tavlen::ReqMsgBody& body) {
    tavlen::MsgBody env;
    *env.mutable_reqmsg_body() = body;
    seeds.emplace_back(cmd, env.SerializePartialAsString());
  };
  tavlen::ReqMsgBody list;
  list.MutableExtension(tavlen::DiskDirFileInfoListMsgReq_body)->set_dir_key(main_);
  seed(drivesvc::kCmdDirFileList, list);
  tavlen::ReqMsgBody feed;
  feed.MutableExtension(tavlen::DiskDirChangedTimeStampGetMsgReq_body)->set_local_version("0");
  seed(drivesvc::kCmdDirChanges, feed);
  tavlen::ReqMsgBody batch;
  batch.MutableExtension(tavlen::DiskDirBatchListMsgReq_body)->add_dir_list()->set_dir_key(main_);
  seed(2209, batch);
  tavlen::ReqMsgBody del;
  auto* d = del.MutableExtension(tavlen::DiskDirFileBatchDeleteExMsgReq_body)->add_dir_list();
  d->set_dir_key(main_);
  d->set_dir_check_sha1(std::string(40, '0'));
  seed(drivesvc::kCmdDirFileDelete, del);
  tavlen::ReqMsgBody up;
  auto* u = up.MutableExtension(tavlen::DiskFileUploadMsgReq_body);
  u->set_ppdir_key("");
  u->set_pdir_key(main_);
  u->set_filename("f");
  u->set_file_sha(std::string(20, 'a'));
  u->set_file_size(1);
  seed(drivesvc::kCmdFileUpload, up);

  uint64_t state = 88172645463325252ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 300; ++round) {
    const auto& s = seeds[round % seeds.size()];
    std::string bytes = s.second;
    for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n && !bytes.empty(); ++k)
      bytes[next() % bytes.size()] = static_cast<char>(next());
    if (next() % 3 == 0) bytes.resize(next() % (bytes.size() + 1));
    auto p = std::make_shared<std::promise<drivesvc::Reply>>();
    service_->sendRequest(0, s.first, bytes, [p](const drivesvc::Reply& r) { p->set_value(r); });
    ASSERT_EQ(std::future_status::ready, p->get_future().wait_for(kWait));
  }
  EXPECT_EQ(0, service_->countRowsWithoutBody());
  EXPECT_EQ(16u, mainKey(*service_).size()) << "the account survives";
}

}  // namespace

namespace {

TEST_F(ServiceTest, ChangesFromAnotherDeviceReachTheChangeFeedOfEveryClient) {
  auto feed = [&](const std::string& since, std::string* next) {
    tavlen::ReqMsgBody req;
    req.MutableExtension(tavlen::DiskDirChangedTimeStampGetMsgReq_body)->set_local_version(since);
    Answer a = call(*service_, drivesvc::kCmdDirChanges, req);
    const auto& r = a.rsp.GetExtension(tavlen::DiskDirChangedTimeStampGetMsgRsp_body);
    *next = r.server_version();
    std::set<std::string> keys;
    for (const auto& d : r.dir_list()) keys.insert(d.dir_key());
    return keys;
  };
  std::string cursor;
  EXPECT_TRUE(feed("", &cursor).empty()) << "an empty cursor only sets one";

  drivesvc::DeviceClient phone(*service_);
  std::string docs, archive, fileId;
  ASSERT_EQ(0, phone.createDir(main_, "Docs", &docs));
  ASSERT_EQ(0, phone.createDir(main_, "Archive", &archive));
  ASSERT_EQ(0, phone.putFile(docs, "a.txt", "from the phone", &fileId));
  EXPECT_EQ((std::set<std::string>{main_, docs}), feed(cursor, &cursor));

  ASSERT_EQ(0, phone.renameFile(fileId, "b.txt"));
  ASSERT_EQ(0, phone.move(docs, archive, {}, {fileId}));
  EXPECT_EQ((std::set<std::string>{docs, archive}), feed(cursor, &cursor));
  std::string content;
  ASSERT_EQ(0, phone.readFile(fileId, &content));
  EXPECT_EQ("from the phone", content);

  ASSERT_EQ(0, phone.remove({archive}, {}));
  EXPECT_EQ((std::set<std::string>{main_}), feed(cursor, &cursor));
  EXPECT_EQ((std::vector<std::string>{"Docs/"}), phone.names(main_));
  EXPECT_EQ(0, service_->countRowsWithoutBody());
}

TEST_F(ServiceTest, APositionTheFeedNeverHeldAnswersWithTheOverflowFlag) {
  drivesvc::DeviceClient phone(*service_);
  std::string docs;
  ASSERT_EQ(0, phone.createDir(main_, "Docs", &docs));
  auto ask = [&](const std::string& since) {
    tavlen::ReqMsgBody req;
    req.MutableExtension(tavlen::DiskDirChangedTimeStampGetMsgReq_body)->set_local_version(since);
    Answer a = call(*service_, drivesvc::kCmdDirChanges, req);
    return a.rsp.GetExtension(tavlen::DiskDirChangedTimeStampGetMsgRsp_body);
  };
  const std::string latest = ask("").server_version();
  const int64_t next = std::stoll(latest) + 1;
  struct Case {
    std::string since;
    bool overflow;
  } cases[] = {{"0", false},      {latest, false},         {"-3", true},
               {"12ab", true},    {"not a number", true},  {std::to_string(next), true},
               {"99999999999999999999999", true}};
  for (const Case& c : cases) {
    const auto r = ask(c.since);
    EXPECT_EQ(c.overflow, r.need_full_sync()) << c.since;
    if (c.overflow) {
      EXPECT_EQ(0, r.dir_list_size()) << c.since;
    }
    EXPECT_EQ(latest, r.server_version()) << c.since;
  }
}

}  // namespace

namespace {

TEST_F(ServiceTest, ListingPagesTogetherHoldEveryChildOnceFoldersFirst) {
  drivesvc::DeviceClient phone(*service_);
  std::string big;
  ASSERT_EQ(0, phone.createDir(main_, "Big", &big));
  for (int i = 0; i < 1050; ++i) ASSERT_EQ(0, phone.createDir(big, "d" + std::to_string(i)));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(0, phone.putFile(big, "f" + std::to_string(i), "x" + std::to_string(i)));

  std::vector<std::string> seen;
  uint64_t offset = 0;
  int pages = 0;
  for (bool finished = false; !finished && pages < 10; ++pages) {
    tavlen::ReqMsgBody req;
    auto* r = req.MutableExtension(tavlen::DiskDirFileInfoListMsgReq_body);
    r->set_dir_key(big);
    r->set_local_version(std::to_string(offset));
    r->set_count(500);
    Answer a = call(*service_, drivesvc::kCmdDirFileList, req);
    ASSERT_EQ(0, a.code());
    const auto& page = a.rsp.GetExtension(tavlen::DiskDirFileInfoListMsgRsp_body);
    for (const auto& d : page.diritem_items()) seen.push_back(d.dir_name());
    for (const auto& f : page.fileitem_items()) seen.push_back(f.filename());
    finished = page.finish_flag();
    offset = std::stoull(page.server_version());
  }
  EXPECT_EQ(3, pages);
  ASSERT_EQ(1053u, seen.size());
  EXPECT_EQ(1053u, std::set<std::string>(seen.begin(), seen.end()).size());
  EXPECT_EQ("f0", seen[1050]) << "folders come before files";
  EXPECT_EQ(1053u, phone.names(big).size());
}

}  // namespace

namespace {

// Uploads and downloads answered on the caller's thread give what the loop's answers give, and
// a scripted point still answers through the loop.
TEST_F(ServiceTest, TransfersAnsweredOnTheCallersThreadMatchTheLoopsAnswers) {
  struct Case {
    const char* name;
    std::string announced;  // each its own body: a body the drive holds is stored at the check
    std::string written;
    int32_t code;
  };
  const std::string announced = "announced body";
  // Bodies of several pieces travel past the page cache.
  std::string large(2 * drivesvc::FileAppender::kPiece + 4099, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + (i >> 10));
  std::string largeChanged = large;
  largeChanged[drivesvc::FileAppender::kPiece + 5] ^= 1;
  const Case cases[] = {
      {"whole.txt", announced, announced, 0},
      {"other.txt", "other body", "other bodY", drivesvc::kErrShaMismatch},
      {"short.txt", "short body", "short", drivesvc::kErrShaMismatch},
      {"large.bin", large, large, 0},
      {"large-other.bin", large + "x", largeChanged + "x", drivesvc::kErrShaMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<drivesvc::UploadStream> stream = openHere(c.name, c.announced);
    ASSERT_TRUE(stream);
    int32_t code = -1;
    for (size_t at = 0; at < c.written.size(); at += 262144)
      stream->write(c.written.data() + at, std::min<size_t>(262144, c.written.size() - at));
    std::string item;
    ASSERT_TRUE(stream->finishHere(&code, &item));
    EXPECT_EQ(c.code, code);
    if (c.code != 0) continue;
    tavlen::FileItem file;
    ASSERT_TRUE(file.ParseFromString(item));
    EXPECT_EQ(c.name, file.filename());
    std::shared_ptr<drivesvc::DownloadStream> body;
    ASSERT_TRUE(service_->openDownloadHere(0, file.file_id(), file.file_sha(), &code, &body));
    ASSERT_EQ(0, code);
    std::string read(c.announced.size(), '\0');
    EXPECT_EQ(static_cast<int64_t>(read.size()), body->read(0, &read[0], read.size()));
    EXPECT_TRUE(c.announced == read);
    // A slice across a piece's end, and one past the end of the body.
    const size_t from = read.size() > 3000 ? read.size() / 2 - 1500 : 0;
    std::string slice(std::min<size_t>(read.size() - from, drivesvc::FileAppender::kPiece + 3000),
                      '\0');
    EXPECT_EQ(static_cast<int64_t>(slice.size()), body->read(from, &slice[0], slice.size()));
    EXPECT_TRUE(c.announced.substr(from, slice.size()) == slice);
    EXPECT_EQ(0, body->read(read.size(), &slice[0], slice.size()));
    EXPECT_TRUE(
        service_->openDownloadHere(0, file.file_id(), drivesvc::sha1("changed"), &code, &body));
    EXPECT_EQ(drivesvc::kErrShaMismatch, code);
  }
  EXPECT_EQ((std::vector<std::string>{"large.bin", "whole.txt"}), names(*service_, main_));
  EXPECT_EQ(0, service_->countRowsWithoutBody());
  EXPECT_EQ(0, service_->countTempFiles());
  int32_t code = 0;
  std::shared_ptr<drivesvc::UploadStream> none;
  ASSERT_TRUE(service_->openUploadHere(0, std::string(16, 'x'), &code, &none));
  EXPECT_EQ(drivesvc::kErrNotFound, code);
  EXPECT_FALSE(none);

  // Scripted points: the caller's-thread answers step aside, the loop answers as scripted.
  Answer check = uploadCheck(*service_, main_, "scripted.txt", "scripted body");
  const std::string key = check.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).check_key();
  ScriptedAnswer refused;
  refused.businessCode = 1007;
  service_->script(drivesvc::kPointUploadOpen, refused);
  EXPECT_FALSE(service_->openUploadHere(0, key, &code, &none));
  EXPECT_FALSE(openUpload(*service_, key)) << "the scripted open refuses through the loop";
  auto stream = openUpload(*service_, key);
  ASSERT_TRUE(stream);
  stream->write("scripted body", 13);
  service_->script(drivesvc::kPointUploadFinish, refused);
  std::string item;
  EXPECT_FALSE(stream->finishHere(&code, &item));
  EXPECT_EQ(1007, finish(*stream));
  EXPECT_EQ((std::vector<std::string>{"large.bin", "whole.txt"}), names(*service_, main_));
  EXPECT_EQ(0, service_->countRowsWithoutBody());
}

TEST_F(ServiceTest, CommandsAnsweredOnTheCallersThreadMatchTheLoopsAnswers) {
  ASSERT_EQ(0, put(*service_, main_, "held.txt", "a body the drive holds"));
  auto create = [this](const std::string& name) {
    tavlen::ReqMsgBody req;
    auto* r = req.MutableExtension(tavlen::DiskDirCreateMsgReq_body);
    r->set_pdir_key(main_);
    r->set_dir_name(name);
    return req;
  };
  auto check = [this](const std::string& name, const std::string& content) {
    tavlen::ReqMsgBody req;
    auto* r = req.MutableExtension(tavlen::DiskFileUploadMsgReq_body);
    r->set_pdir_key(main_);
    r->set_filename(name);
    r->set_file_sha(drivesvc::sha1(content));
    r->set_file_size(content.size());
    return req;
  };
  tavlen::ReqMsgBody oversized = create(std::string(17u << 20, 'n'));
  struct Case {
    const char* what;
    uint32_t cmd;
    tavlen::ReqMsgBody body;
    uint64_t uin;
    int32_t code;
  };
  const Case cases[] = {
      {"a new folder", drivesvc::kCmdDirCreate, create("made here"), 0, 0},
      {"the same folder again", drivesvc::kCmdDirCreate, create("MADE HERE"), 0,
       drivesvc::kErrNameExists},
      {"a name with a separator", drivesvc::kCmdDirCreate, create("a/b"), 0, drivesvc::kErrBadName},
      {"an oversized request", drivesvc::kCmdDirCreate, oversized, 0, drivesvc::kErrTooLarge},
      {"an unknown account", drivesvc::kCmdDirCreate, create("x"), 999, drivesvc::kErrNotSignedIn},
      {"the upload of a new body", drivesvc::kCmdFileUpload, check("new.txt", "new body"), 0, 0},
      {"the upload of a held body", drivesvc::kCmdFileUpload,
       check("copy.txt", "a body the drive holds"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer here = callHere(*service_, c.cmd, c.body, c.uin);
    ASSERT_TRUE(here.arrived);
    EXPECT_EQ(c.code, here.code());
    Answer loop = call(*service_, c.cmd, c.body, c.uin);
    // The loop's answer to the same request, made after: a folder made here is there already.
    EXPECT_EQ(c.cmd == drivesvc::kCmdDirCreate && c.code == 0 ? drivesvc::kErrNameExists : c.code,
              loop.code());
    if (c.cmd == drivesvc::kCmdFileUpload) {
      const auto& h = here.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body);
      const auto& l = loop.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body);
      EXPECT_EQ(l.file_exist(), h.file_exist());
      EXPECT_EQ(h.file_exist(), h.check_key().empty());
      if (h.file_exist()) {
        EXPECT_EQ(l.file_id(), h.file_id());
      }
    }
  }
  EXPECT_EQ((std::vector<std::string>{"made here/", "copy.txt", "held.txt"}),
            names(*service_, main_));

  // A scripted command steps aside untouched: the loop answers it as scripted.
  ScriptedAnswer refused;
  refused.businessCode = 1007;
  refused.times = 1;
  service_->script(drivesvc::kCmdFileUpload, refused);
  EXPECT_FALSE(callHere(*service_, drivesvc::kCmdFileUpload, check("s.txt", "s")).arrived);
  EXPECT_EQ(1007, call(*service_, drivesvc::kCmdFileUpload, check("s.txt", "s")).code());
  EXPECT_EQ(0, callHere(*service_, drivesvc::kCmdFileUpload, check("s.txt", "s")).code());
  EXPECT_EQ(0u, service_->pendingRequests());
}

// A body handed over as an open file is stored as the bytes of the file, whether it is kept
// in the table, written through the cache or read straight into a pipe's ring; a file whose
// bytes are not the announced ones, or that ends before the bytes asked of it, is refused.
TEST_F(ServiceTest, ABodyCopiedFromAFileIsStoredAsItsBytesAndAnyOtherIsRefused) {
  const size_t piece = drivesvc::FileAppender::kPiece;
  auto bytes = [](size_t size, int seed) {
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>(i * seed + (i >> 10));
    return b;
  };
  // Each its own body: a body the drive holds already is stored at the check.
  const size_t largeSize = 3 * drivesvc::BodyPipe::kPiece + piece + 4099;
  const std::string large = bytes(largeSize, 31), whole = bytes(largeSize, 37);
  const std::string other = bytes(largeSize, 41), cut = bytes(largeSize, 43);
  std::string changed = other;
  changed[2 * drivesvc::BodyPipe::kPiece + 7] ^= 1;
  struct Case {
    const char* name;
    std::string announced;
    std::string inFile;
    size_t step;    // bytes asked of each copy
    uint64_t from;  // where the body starts in the file
    int32_t code;   // the finish's answer, when every copy is taken
    bool ends;      // a copy meets the file's end
  };
  const Case cases[] = {
      {"small.txt", "a small body", "a small body", 5, 0, 0, false},
      {"mid.bin", bytes(piece - 3, 7), bytes(piece - 3, 7), 262144, 0, 0, false},
      {"large.bin", large, large, 777777, 0, 0, false},
      {"whole.bin", whole, whole, whole.size(), 0, 0, false},
      {"offset.bin", bytes(2 * piece + 5, 11), "head" + bytes(2 * piece + 5, 11), 1 << 20, 4, 0,
       false},
      {"changed.bin", other, changed, 1 << 20, 0, drivesvc::kErrShaMismatch, false},
      {"short.bin", cut, cut.substr(0, cut.size() - 9), 1 << 20, 0, 0, true},
      {"short-mid.bin", bytes(piece - 3, 5), bytes(piece - 9, 5), 262144, 0, 0, true},
  };
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(static_cast<ssize_t>(c.inFile.size()), ::write(out, c.inFile.data(), c.inFile.size()));
    ::close(out);
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    std::shared_ptr<drivesvc::UploadStream> stream = openHere(c.name, c.announced);
    ASSERT_TRUE(stream);
    bool ended = false, copied = true;
    for (uint64_t at = 0; at < c.announced.size() && copied; at += c.step) {
      const uint64_t n = std::min<uint64_t>(c.step, c.announced.size() - at);
      copied = stream->copyFrom(source, c.from + at, n, &ended);
    }
    ::close(source);
    EXPECT_EQ(c.ends, !copied);
    EXPECT_EQ(c.ends, ended);
    int32_t code = -1;
    std::string item;
    ASSERT_TRUE(stream->finishHere(&code, &item));
    if (c.ends) {
      EXPECT_EQ(drivesvc::kErrShaMismatch, code) << "a body cut short is never stored";
      continue;
    }
    EXPECT_EQ(c.code, code);
    if (code != 0) continue;
    stored.push_back(c.name);
    tavlen::FileItem file;
    ASSERT_TRUE(file.ParseFromString(item));
    std::shared_ptr<drivesvc::DownloadStream> body;
    ASSERT_TRUE(service_->openDownloadHere(0, file.file_id(), file.file_sha(), &code, &body));
    ASSERT_EQ(0, code);
    std::string read(c.announced.size(), '\0');
    EXPECT_EQ(static_cast<int64_t>(read.size()), body->read(0, &read[0], read.size()));
    EXPECT_TRUE(c.announced == read) << "the stored body differs from the file's bytes";
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, names(*service_, main_));
  EXPECT_EQ(0, service_->countRowsWithoutBody());
  EXPECT_EQ(0, service_->countTempFiles());
}

}  // namespace

// Uploads that finish together commit in one transaction: each is checked again on its own, and
// one that is refused there changes nothing of the others in the batch.
TEST(UploadBatchTest, ARowRefusedInsideABatchLeavesTheOthersStored) {
  std::string dir = makeTempDir();
  {
    drivesvc::StoreOptions options;
    options.folder = dir + "/store";
    drivesvc::DriveStore store(options);
    std::string error;
    ASSERT_TRUE(store.open(&error)) << error;
    const uint64_t uin = drivesvc::kDefaultUin;
    drivesvc::AccountRow row = store.ensureAccount(uin, "local", "Local");
    // Announces the upload of `name` and places its body, as a finished writer leaves it.
    auto announce = [&](const std::string& name) {
      std::string content = "content of " + name;
      drivesvc::Sha1 sha;
      sha.update(content.data(), content.size());
      drivesvc::UploadIntent intent;
      intent.parentKey = row.mainKey;
      intent.name = name;
      intent.sha = sha.final();
      intent.size = content.size();
      bool existing = true;
      tavlen::FileItem file;
      drivesvc::UploadSession session;
      EXPECT_EQ(0, store.checkUpload(uin, intent, &existing, &file, &session));
      EXPECT_FALSE(existing);
      std::unique_ptr<drivesvc::BodyStore::TempFile> temp = store.bodies().createTemp();
      EXPECT_TRUE(temp && temp->write(content.data(), content.size()));
      EXPECT_EQ(0, store.bodies().place(*temp, session.sha));
      return session;
    };
    drivesvc::UploadSession a = announce("a.txt"), taken = announce("b.txt"),
                            c = announce("c.txt");
    // Another device makes a folder of the same name while b's body is written.
    tavlen::DirItem folder;
    ASSERT_EQ(0, store.createDir(uin, row.mainKey, "B.TXT", &folder));

    std::vector<tavlen::FileItem> files;
    std::vector<int32_t> codes;
    store.commitUploads({&a, &taken, &c, &a}, &files, &codes);
    // The second commit of a is refused too: its announcement was used by the first.
    EXPECT_EQ((std::vector<int32_t>{0, drivesvc::kErrNameExists, 0, drivesvc::kErrNotFound}),
              codes);
    EXPECT_EQ("a.txt", files[0].filename());
    EXPECT_EQ("c.txt", files[2].filename());
    std::vector<tavlen::DirItem> dirs;
    std::vector<tavlen::FileItem> listed;
    ASSERT_EQ(0, store.children(uin, row.mainKey, &dirs, &listed));
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ("a.txt", listed[0].filename());
    EXPECT_EQ("c.txt", listed[1].filename());
    ASSERT_EQ(1u, dirs.size());
    EXPECT_EQ(0, store.countRowsWithoutBody());
    // The refused upload's announcement is gone with the batch, as for a lone commit.
    drivesvc::UploadSession left;
    EXPECT_FALSE(store.uploadSession(uin, taken.checkKey, &left));
  }
  removeTree(dir);
}

// A new drive's file appears whole: its tables and its write-ahead log mode are in the file
// before any store opens it, and two stores making it at once (two daemons started on a new
// drive folder) both open the one that was made, with nothing else left in the folder.
TEST(DriveFileTest, ANewDriveFileIsMadeWholeAndStoresMakingItAtOnceShareIt) {
  std::string dir = makeTempDir();
  {
    drivesvc::StoreOptions options;
    options.folder = dir + "/store";
    drivesvc::DriveStore first(options), second(options);
    std::string errors[2];
    bool opened[2] = {false, false};
    std::thread a([&] { opened[0] = first.open(&errors[0]); });
    std::thread b([&] { opened[1] = second.open(&errors[1]); });
    a.join();
    b.join();
    ASSERT_TRUE(opened[0]) << errors[0];
    ASSERT_TRUE(opened[1]) << errors[1];
    const uint64_t uin = drivesvc::kDefaultUin;
    drivesvc::AccountRow made = first.ensureAccount(uin, "local", "Local");
    drivesvc::AccountRow seen;
    ASSERT_TRUE(second.account(uin, &seen));
    EXPECT_EQ(made.mainKey, seen.mainKey);

    std::FILE* f = std::fopen((options.folder + "/drive.db").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char header[20] = {};
    EXPECT_EQ(sizeof header, std::fread(header, 1, sizeof header, f));
    std::fclose(f);
    EXPECT_EQ(2, header[18]);  // write-ahead log, read and write
    EXPECT_EQ(2, header[19]);
    DIR* folder = opendir(options.folder.c_str());
    ASSERT_NE(folder, nullptr);
    while (dirent* e = readdir(folder))
      EXPECT_EQ(std::string(e->d_name).find(".new-"), std::string::npos) << e->d_name;
    closedir(folder);
  }
  removeTree(dir);
}

namespace {

// Bodies stored as files, and those kept in the table beside them.
int bodyFiles(const std::string& folder) {
  drivesvc::BodyStore files;
  return files.open(folder, false, nullptr) ? files.countBodies() : -1;
}

void runSql(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &handle));
  char* message = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message))
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(handle);
}

// A small body is kept in the table with its row (no file of its own), is found by digest for a
// second upload of the same bytes, reads back whole, and goes with the last row that names it;
// a larger one is a file as before.
TEST_F(ServiceTest, SmallBodiesAreKeptWithTheirRowsAndGoWithTheLastOne) {
  drivesvc::DeviceClient device(*service_);
  const std::string folder = dir_ + "/service";
  const std::string small(2000, 's'), edge((64u << 10) - 1, 'e'), file(64u << 10, 'f');
  std::string a, b, c, d, e;
  ASSERT_EQ(0, device.putFile(main_, "a.txt", small, &a));
  ASSERT_EQ(0, device.putFile(main_, "b.txt", small, &b));  // the body the drive holds
  ASSERT_EQ(0, device.putFile(main_, "empty.txt", "", &c));
  ASSERT_EQ(0, device.putFile(main_, "edge.bin", edge, &d));
  ASSERT_EQ(0, device.putFile(main_, "file.bin", file, &e));
  EXPECT_EQ(4, service_->countBodies());
  EXPECT_EQ(1, bodyFiles(folder)) << "only the body of 64 KiB is a file";
  EXPECT_EQ(0, service_->countRowsWithoutBody());
  EXPECT_EQ(0, service_->countTempFiles());
  const std::pair<std::string, std::string> reads[] = {
      {a, small}, {b, small}, {c, ""}, {d, edge}, {e, file}};
  for (const auto& r : reads) {
    std::string content;
    ASSERT_EQ(0, device.readFile(r.first, &content));
    EXPECT_TRUE(content == r.second) << content.size() << " bytes read";
  }
  // The body stays while a row names it.
  ASSERT_EQ(0, device.remove({}, {a}));
  EXPECT_EQ(4, service_->countBodies());
  std::string content;
  ASSERT_EQ(0, device.readFile(b, &content));
  EXPECT_TRUE(content == small);
  ASSERT_EQ(0, device.remove({}, {b, c, d, e}));
  EXPECT_EQ(0, service_->countBodies());
  EXPECT_EQ(0, bodyFiles(folder));
  // A new version replaces the kept body of the old one.
  ASSERT_EQ(0, device.putFile(main_, "v.txt", "version one", &a));
  ASSERT_EQ(0, device.putFile(main_, "v.txt", "version two", nullptr,
                              drivesvc::sha1("version one")));
  EXPECT_EQ(1, service_->countBodies());
  ASSERT_EQ(0, device.readFile(a, &content));
  EXPECT_EQ("version two", content);
}

// A kept body is read only when it is whole and the one its row names: one damaged in the table
// is refused, not served.
TEST_F(ServiceTest, AKeptBodyThatIsNotTheOneItsRowNamesIsRefused) {
  drivesvc::DeviceClient device(*service_);
  std::string same, shorter;
  ASSERT_EQ(0, device.putFile(main_, "same.txt", "a body of some length", &same));
  ASSERT_EQ(0, device.putFile(main_, "shorter.txt", "another body", &shorter));
  service_.reset();
  const std::string db = dir_ + "/service/drive.db";
  runSql(db, "UPDATE small_bodies SET body=CAST('a body of SOME length' AS BLOB)"
             " WHERE size=21");
  runSql(db, "UPDATE small_bodies SET body=CAST('another' AS BLOB) WHERE size=12");
  drivesvc::LocalServiceOptions options(dir_ + "/service");
  service_ = drivesvc::LocalDriveService::open(options);
  ASSERT_TRUE(service_);
  struct Case {
    std::string id;
    int32_t code;
  } cases[] = {{same, drivesvc::kErrStorage}, {shorter, drivesvc::kErrNotFound}};
  for (const Case& c : cases) {
    int32_t code = 0;
    std::shared_ptr<drivesvc::DownloadStream> body;
    ASSERT_TRUE(service_->openDownloadHere(0, c.id, std::string(), &code, &body));
    EXPECT_EQ(c.code, code);
    EXPECT_FALSE(body);
  }
  EXPECT_EQ(1, service_->countRowsWithoutBody()) << "the shortened body is missing";
}

// A drive whose small bodies are all files (made before bodies were kept in the table, which it
// lacks) opens and serves them, finds them by digest, and removes them with their last row.
TEST_F(ServiceTest, ADriveWhoseSmallBodiesAreFilesServesThemAll) {
  service_.reset();
  const std::string folder = dir_ + "/service";
  drivesvc::LocalServiceOptions options(folder);
  options.keepBelow = 0;
  std::string a;
  {
    auto old = drivesvc::LocalDriveService::open(options);
    ASSERT_TRUE(old);
    drivesvc::DeviceClient device(*old);
    ASSERT_EQ(0, device.putFile(main_, "a.txt", "small body", &a));
    ASSERT_EQ(0, device.putFile(main_, "b.txt", "other body"));
  }
  EXPECT_EQ(2, bodyFiles(folder));
  runSql(folder + "/drive.db", "DROP TABLE small_bodies");
  service_ = drivesvc::LocalDriveService::open(drivesvc::LocalServiceOptions(folder));
  ASSERT_TRUE(service_);
  drivesvc::DeviceClient device(*service_);
  EXPECT_EQ(0, service_->countRowsWithoutBody());
  std::string content, c;
  ASSERT_EQ(0, device.readFile(a, &content));
  EXPECT_EQ("small body", content);
  // The same bytes again: stored at once with the file the drive holds.
  Answer check = uploadCheck(*service_, main_, "c.txt", "small body");
  ASSERT_EQ(0, check.code());
  EXPECT_TRUE(check.rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body).file_exist());
  ASSERT_EQ(0, device.putFile(main_, "d.txt", "new body", &c));
  EXPECT_EQ(3, service_->countBodies());
  EXPECT_EQ(2, bodyFiles(folder));
  ASSERT_EQ(0, device.remove({}, {a}));
  EXPECT_EQ(3, service_->countBodies()) << "c.txt still names the body";
  std::vector<tavlen::DirItem> dirs;
  std::vector<tavlen::FileItem> files;
  ASSERT_EQ(0, device.list(main_, &dirs, &files));
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(f.file_id());
  ASSERT_EQ(0, device.remove({}, ids));
  EXPECT_EQ(0, service_->countBodies());
  EXPECT_EQ(0, bodyFiles(folder));
}

}  // namespace

// An account is looked up once found; one not found is looked up again, since another process
// on the same folder may add it meanwhile.
TEST_F(ServiceTest, AnAccountAnotherProcessAddsIsFoundAfterItWasUnknown) {
  auto other = drivesvc::LocalDriveService::open({dir_ + "/service"});
  ASSERT_TRUE(other);
  tavlen::ReqMsgBody none;
  Answer before = call(*service_, drivesvc::kCmdUserInfoGet, none, 777);
  ASSERT_TRUE(before.arrived);
  EXPECT_EQ(drivesvc::kErrNotSignedIn, before.reply.serviceCode);
  other->addAccount(777, "later", "Later");
  for (int round = 0; round < 2; ++round) {  // found, then known
    Answer after = call(*service_, drivesvc::kCmdUserInfoGet, none, 777);
    ASSERT_TRUE(after.arrived);
    EXPECT_EQ(0, after.code());
    EXPECT_EQ(777, after.rsp.GetExtension(tavlen::DiskUserInfoGetMsgRsp_body).uin());
  }
}

namespace {

// A large body reads the same from the page cache and from the disk past it, whole or in part,
// into aligned buffers (straight in) or not (through the window).
TEST_F(ServiceTest, ALargeBodyReadsAlikeWhereverItsPagesAreAndWhateverTheAlignment) {
  const size_t piece = drivesvc::FileAppender::kPiece;
  std::string large(3 * piece + 4099, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 29 + (i >> 11));
  std::shared_ptr<drivesvc::UploadStream> stream = openHere("large.bin", large);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write(large.data(), large.size()));
  int32_t code = -1;
  std::string item;
  ASSERT_TRUE(stream->finishHere(&code, &item));
  ASSERT_EQ(0, code);
  tavlen::FileItem file;
  ASSERT_TRUE(file.ParseFromString(item));
  std::string hex;
  for (unsigned char ch : file.file_sha()) {
    hex += "0123456789abcdef"[ch >> 4];
    hex += "0123456789abcdef"[ch & 15];
  }
  const int bodyFd = ::open((dir_ + "/service/bodies/" + hex.substr(0, 2) + "/" + hex).c_str(),
                            O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, bodyFd);

  struct Where {
    const char* what;
    uint64_t evictFrom;  // the cache drops the body's pages from here on
  } wheres[] = {{"cached", large.size()}, {"past the cache", 0}, {"half cached", 2 * piece}};
  struct Read {
    uint64_t offset;
    size_t size;
    size_t misalign;  // bytes the buffer starts past an aligned address
  } reads[] = {{0, piece, 0},          {piece, piece, 0},           {piece, piece, 1},
               {4095, 2 * piece, 0},   {3 * piece, 8192, 0},        {large.size() - 10, 100, 0},
               {2 * piece - 4096, 8192, 0}, {large.size(), 10, 0}};
  std::unique_ptr<char, decltype(&free)> room(
      static_cast<char*>(aligned_alloc(4096, 3 * piece)), &free);
  for (const Where& w : wheres) {
    SCOPED_TRACE(w.what);
    ASSERT_EQ(0, fdatasync(bodyFd));
    posix_fadvise(bodyFd, static_cast<off_t>(w.evictFrom), 0, POSIX_FADV_DONTNEED);
    std::shared_ptr<drivesvc::DownloadStream> body;
    ASSERT_TRUE(service_->openDownloadHere(0, file.file_id(), file.file_sha(), &code, &body));
    ASSERT_EQ(0, code);
    for (const Read& r : reads) {
      SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size) + " misaligned by " +
                   std::to_string(r.misalign));
      char* to = room.get() + r.misalign;
      const size_t expected =
          r.offset >= large.size() ? 0 : std::min<size_t>(r.size, large.size() - r.offset);
      ASSERT_EQ(static_cast<int64_t>(expected), body->read(r.offset, to, r.size));
      EXPECT_TRUE(std::string(to, expected) ==
                  large.substr(std::min<size_t>(r.offset, large.size()), expected));
    }
  }

  // A damaged store: the body is shorter than its row says.  Reads end where it ends.
  const size_t kept = 2 * piece + 100;
  ASSERT_EQ(0, ::truncate((dir_ + "/service/bodies/" + hex.substr(0, 2) + "/" + hex).c_str(),
                          static_cast<off_t>(kept)));
  for (const Where& w : wheres) {
    SCOPED_TRACE(std::string("shortened, ") + w.what);
    posix_fadvise(bodyFd, static_cast<off_t>(std::min<uint64_t>(w.evictFrom, kept)), 0,
                  POSIX_FADV_DONTNEED);
    std::shared_ptr<drivesvc::DownloadStream> body;
    ASSERT_TRUE(service_->openDownloadHere(0, file.file_id(), file.file_sha(), &code, &body));
    ASSERT_EQ(0, code);
    EXPECT_EQ(static_cast<int64_t>(large.size()), static_cast<int64_t>(body->size()));
    EXPECT_EQ(100, body->read(2 * piece, room.get(), piece));
    EXPECT_TRUE(std::string(room.get(), 100) == large.substr(2 * piece, 100));
    EXPECT_EQ(0, body->read(3 * piece, room.get(), 8192));
    EXPECT_EQ(50, body->read(kept - 50, room.get() + 1, 4096));
  }
  ::close(bodyFd);
}

// The digest taken piece by piece, pieces handed to the hasher thread or hashed at once, is the
// digest of all the bytes in order.
TEST(BackgroundSha1Test, EveryMixOfSmallAndLargePiecesGivesTheDigestOfAllTheBytes) {
  const size_t small = 100, large = drivesvc::BackgroundSha1::kBackgroundFrom + 7;
  const std::vector<std::vector<size_t>> cases = {
      {},
      {small},
      {drivesvc::BackgroundSha1::kBackgroundFrom - 1},
      {small, small, small},
      {small, large, small},
      {large, small, large},
      {large},
  };
  for (const auto& pieces : cases) {
    std::vector<std::string> held;
    std::string all;
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string piece(pieces[i], '\0');
      for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>(k * 31 + i * 7);
      all += piece;
      held.push_back(std::move(piece));
    }
    drivesvc::BackgroundSha1 sha;
    for (size_t i = 0; i < held.size(); ++i) {
      if (i == 1 && held.size() == 3)
        sha.update(held[i].data(), held[i].size());  // on the caller's thread between two
      else
        sha.start(held[i].data(), held[i].size());
    }
    EXPECT_EQ(drivesvc::toHex(drivesvc::sha1(all)), drivesvc::toHex(sha.final()))
        << pieces.size() << " pieces";
  }
}

// What SQLite reports of failing statements (its error log), while a test needs it.
class SqliteLog {
 public:
  SqliteLog() { configure(&SqliteLog::onLog, this); }
  ~SqliteLog() {
    release();
    configure(nullptr, nullptr);
  }
  // The first statement holding `text` that fails busy stops in the log, its locks still held,
  // until release() (bounded): what a thread taken off the processor at that moment does.
  void holdFirst(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    hold_ = text;
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until a statement holding `text` failed busy, or giveUp() holds.
  bool waitBusy(const std::string& text, const std::function<bool()>& giveUp) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait_for(g, std::chrono::seconds(60), [&] { return seen(text) || giveUp(); });
    return seen(text);
  }
  void poke() {
    std::lock_guard<std::mutex> g(mutex_);
    changed_.notify_all();
  }

 private:
  // The log can be set only while the library is shut down; every connection is closed then.
  static void configure(void (*fn)(void*, int, const char*), void* context) {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_LOG, fn, context);
    sqlite3_initialize();
  }
  static void onLog(void* context, int code, const char* message) {
    auto* self = static_cast<SqliteLog*>(context);
    if ((code & 0xff) != SQLITE_BUSY || !message) return;
    std::unique_lock<std::mutex> g(self->mutex_);
    self->busy_.push_back(message);
    self->changed_.notify_all();
    if (self->hold_.empty() || std::string(message).find(self->hold_) == std::string::npos) return;
    self->hold_.clear();
    self->changed_.wait_for(g, std::chrono::seconds(60), [self] { return self->released_; });
  }
  bool seen(const std::string& text) {
    for (const auto& m : busy_)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> busy_;
  std::string hold_;
  bool released_ = false;
};

// Another process makes the drive's database at the same moment and holds its write lock while
// this one switches the new database to its log mode: the open waits for the lock, as it waits
// anywhere else, instead of failing with "database is locked".  The other process waits for
// the lock as the service's own connections do, and its commit comes at the worst moment: while
// the open's failed try still holds its read lock.
TEST(ServiceOpen, ANewDriveThatAnotherProcessIsMakingAtTheSameMomentStillOpens) {
  const std::string dir = makeTempDir(), folder = dir + "/service";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  std::shared_ptr<drivesvc::LocalDriveService> service;
  std::string error;
  {
    SqliteLog log;
    log.holdFirst("journal_mode");
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((folder + "/drive.db").c_str(), &other));
    // A busy timeout, as every connection of the service has; each time it would wait, the
    // open's held try is let go, so that the commit waits for the lock the try gives up.
    const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct Waiting {
      SqliteLog* log;
      std::chrono::steady_clock::time_point until;
    } waiting{&log, waitUntil};
    sqlite3_busy_handler(
        other,
        [](void* context, int) {
          auto* w = static_cast<Waiting*>(context);
          w->log->release();
          sqlite3_sleep(1);
          return std::chrono::steady_clock::now() < w->until ? 1 : 0;
        },
        &waiting);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    std::atomic<bool> done{false};
    std::thread opener([&] {
      drivesvc::LocalServiceOptions options(folder);
      options.busyTimeoutMs = 60000;
      service = drivesvc::LocalDriveService::open(options, &error);
      done = true;
      log.poke();
    });
    EXPECT_TRUE(log.waitBusy("journal_mode", [&] { return done.load(); }));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr));
    log.release();
    sqlite3_close(other);
    opener.join();
    ASSERT_TRUE(service) << error;
    EXPECT_FALSE(mainKey(*service).empty());
    service.reset();
  }
  removeTree(dir);
}

}  // namespace
