// Converters of the sync commands: every member reaches its message field and comes back, lists
// keep their order, absent bodies read as defaults, and each answer carries what its side reads.
#include <gtest/gtest.h>

#include <string>

#include "ipc/DiffInfo.h"
#include "ipc/IpcConverters.h"
#include "ipc/KernelIpcConverters.h"

using namespace ipc;

namespace {

// Pack, check the message, unpack into a fresh structure, pack again: the bytes must agree, so
// a member that is lost or lands elsewhere on the way back shows.
template <typename Req, typename Check>
Req RoundTripRequest(const Req& req, Check check) {
  // This function returns a value, so it cannot use the ASSERT macros, which need a void function.
  // The check lambdas return nothing and may use them, but a failed ASSERT there leaves only the
  // lambda.
  MsgBody body;
  EXPECT_EQ(0, PackReqBody(req, &body));
  check(body.reqmsg_body());
  Req back;
  EXPECT_EQ(0, UnpackReqBody(back, body));
  MsgBody again;
  PackReqBody(back, &again);
  // Comparing the serialized bytes also covers members that check does not look at. A member that
  // neither direction handles leaves the bytes equal, though, so a new member needs its own line
  // in check.
  EXPECT_EQ(body.SerializeAsString(), again.SerializeAsString());
  return back;
}

// Makes entries that can be told apart: Diff(1) has path "p1" and size 101, Diff(3) has "p3" and
// 103. The other values are fixed: operation '~', from 'L', type 'R', present path "now", original
// path "was".
CNotifySyncInterruptReq::DiffInfoMsg Diff(int base) {
  return MakePatchDiffInfo('~', 'L', 'R', 100 + base, "p" + std::to_string(base), "now", "was");
}

}  // namespace

TEST(Converters, NotificationsCarryEveryFieldBothWays) {
  // Within a structure the members get different values, so two fields swapped on the way show up
  // as wrong numbers.
  CNotifySyncTaskBeginReq begin{11, 12};
  RoundTripRequest(begin, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySyncTaskBeginMsgReq_body);
    EXPECT_EQ(11u, m.sync_sequence());
    EXPECT_EQ(12u, m.total_sync_sequence());
  });
  // The negative status shows that the sign survives the message field.
  CNotifySyncTaskEndReq end{-5, "failed", 21, 22};
  RoundTripRequest(end, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySyncTaskEndMsgReq_body);
    EXPECT_EQ(-5, m.status());
    EXPECT_EQ("failed", m.err_msg());
    EXPECT_EQ(21u, m.sync_sequence());
    EXPECT_EQ(22u, m.total_sync_sequence());
  });
  CNotifySyncStopReq stop{31, 32};
  RoundTripRequest(stop, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySyncStopMsgReq_body);
    EXPECT_EQ(31u, m.has_sync_times());
    EXPECT_EQ(32u, m.total_has_sync_times());
  });
  CNotifySyncTotalProgressReq progress;
  progress.upload_count = 1;
  progress.uploaded_count = 2;
  progress.download_count = 3;
  progress.downloaded_count = 4;
  progress.curr_upload_file_list = {"a", "b", "c"};
  // Given in descending order, so a converter that sorted the list would put "y" first and fail.
  progress.curr_download_file_list = {"z", "y"};
  progress.scan_path = "scan/here";
  progress.totalSpeed = 5;
  // Above the 32-bit limit of 4294967295; a field cut to 32 bits would read 1705032704.
  progress.totalSize = 6000000000ULL;
  progress.completeSize = 7;
  // 0.25 has an exact binary form, so the plain equality check below is reliable.
  progress.scanProgress = 0.25;
  progress.progress_type = 8;
  progress.pre_scan_count = 9;
  progress.scaned_count = 10;
  auto p = RoundTripRequest(progress, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySyncTotalProgressMsgReq_body);
    EXPECT_EQ(1u, m.upload_count());
    EXPECT_EQ(2u, m.uploaded_count());
    EXPECT_EQ(3u, m.download_count());
    EXPECT_EQ(4u, m.downloaded_count());
    // ASSERT and not EXPECT, because indexing a repeated field past its end is not allowed; a
    // wrong size must stop the lambda first.
    ASSERT_EQ(3, m.curr_upload_file_list_size());
    EXPECT_EQ("a", m.curr_upload_file_list(0));
    EXPECT_EQ("c", m.curr_upload_file_list(2));
    ASSERT_EQ(2, m.curr_download_file_list_size());
    EXPECT_EQ("z", m.curr_download_file_list(0));
    EXPECT_EQ("scan/here", m.scan_path());
    EXPECT_EQ(5u, m.totalspeed());
    EXPECT_EQ(6000000000ULL, m.totalsize());
    EXPECT_EQ(7u, m.completesize());
    EXPECT_EQ(0.25, m.scanprogress());
    EXPECT_EQ(8u, m.progress_type());
    EXPECT_EQ(9u, m.pre_scan_count());
    EXPECT_EQ(10u, m.scaned_count());
  });
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), p.curr_upload_file_list);

  CNotifySyncStateReq state;
  state.sync_state = 8;
  state.patch_count = 2;
  state.total_file_size = 3;
  state.error = -4;
  state.errleftDiffPaths = {"l1", "l2"};
  state.errRightDiffPaths = {"r1"};
  // The outer braces are the list, the next the single conflict, the inner two its left and right
  // sides. In each side the third value is read back as mtime and the fourth as sha1.
  state.conflicts = {{{"left", 1, 2, "sl"}, {"right", 3, 4, "sr"}}};
  state.total_disk_size = -6;
  auto s = RoundTripRequest(state, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySyncStateMsgReq_body);
    EXPECT_EQ(8u, m.sync_state());
    EXPECT_EQ(-4, m.error());
    // Empty and false still travel as present fields.
    EXPECT_TRUE(m.has_err_msg());
    EXPECT_TRUE(m.has_iscanceled());
    EXPECT_EQ(2, m.errleftdiffpaths_size());
    EXPECT_EQ("r1", m.errrightdiffpaths(0));
    ASSERT_EQ(1, m.conflicts_size());
    EXPECT_EQ("left", m.conflicts(0).left().path());
    EXPECT_EQ("sl", m.conflicts(0).left().sha1());
    EXPECT_EQ("right", m.conflicts(0).right().path());
    EXPECT_EQ(4, m.conflicts(0).right().mtime());
    EXPECT_EQ(-6, m.total_disk_size());
  });
  // at() throws if the list came back empty, where operator[] would be undefined behaviour.
  EXPECT_EQ("right", s.conflicts.at(0).right.path);

  CNotifySyncFileInfoReq file;
  file.file_name = "f";
  file.file_path = "d/f";
  file.type = 1;
  file.source = 2;
  file.operation = 3;
  file.state = 4;
  file.error_code = 5;
  file.error_message = "m";
  // The values differ so that the check can tell the second, total, from its neighbours.
  file.sync_progress_info = {6, 7, 8, "desc"};
  file.moved_from = "/s/old";
  file.moved_to = "/s/new";
  file.copy_path = "/s/copy";
  file.removed_with = "/s/G";
  const auto f = RoundTripRequest(file, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySyncFileInfoMsgReq_body);
    EXPECT_EQ("d/f", m.file_path());
    EXPECT_EQ(3, m.operation());
    EXPECT_EQ(5, m.error_code());
    EXPECT_EQ(7, m.sync_progress_info().total());
    EXPECT_EQ("desc", m.sync_progress_info().desc());
    EXPECT_EQ("/s/old", m.moved_from());
    EXPECT_EQ("/s/new", m.moved_to());
    EXPECT_EQ("/s/copy", m.copy_path());
    EXPECT_EQ("/s/G", m.removed_with());
  });
  EXPECT_EQ("/s/new", f.moved_to);
  EXPECT_EQ("/s/copy", f.copy_path);
  EXPECT_EQ("/s/G", f.removed_with);
  // The progress record travels even when nothing was set in it; the removed folder, added
  // later, only when there is one, so that the notice's bytes are otherwise as before.
  RoundTripRequest(CNotifySyncFileInfoReq(), [](const ReqMsgBody& b) {
    EXPECT_TRUE(b.GetExtension(IPCNotifySyncFileInfoMsgReq_body).has_sync_progress_info());
    EXPECT_FALSE(b.GetExtension(IPCNotifySyncFileInfoMsgReq_body).has_removed_with());
  });

  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and hold just "bin". With 7 the zero is part of the content and must survive both
  // directions.
  RoundTripRequest(CNotifyPushReq{3, 4, std::string("bin\0ary", 7)}, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifyPushMsgReq_body);
    EXPECT_EQ(3, m.push_type());
    EXPECT_EQ(4, m.message_type());
    EXPECT_EQ(std::string("bin\0ary", 7), m.content());
  });

  // Filled by position, so the order of the members in the structure matters here; the two lists
  // have different lengths and contents to keep sub_dirs and extra_dirs apart.
  CNotifySubDirInfoReq sub{"dir", {"s1", "s2"}, 7, true, -8, 9, "err", {"x1"}};
  RoundTripRequest(sub, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySubDirInfoMsgReq_body);
    EXPECT_EQ("dir", m.path_name());
    EXPECT_EQ("s2", m.sub_dirs(1));
    EXPECT_EQ(7, m.sub_file_count());
    EXPECT_TRUE(m.finish_flag());
    EXPECT_EQ(-8, m.errcode());
    EXPECT_EQ(9, m.req_type());
    EXPECT_EQ("err", m.errmsg());
    EXPECT_EQ("x1", m.extra_dirs(0));
  });

  RoundTripRequest(CNotifyPlumaReportReq{{"one", "two"}}, [](const ReqMsgBody& b) {
    EXPECT_EQ("two", b.GetExtension(IPCNotifyPlumaReportMsgReq_body).report_content(1));
  });

  // Both values are needed. With 1 alone, a converter that leaves out a zero would pass, and the
  // reader could no longer tell "not paused" from "not said".
  for (uint32_t paused : {0u, 1u}) {
    const auto p = RoundTripRequest(CNotifySyncPausedReq{paused}, [paused](const ReqMsgBody& b) {
      EXPECT_TRUE(b.GetExtension(IPCNotifySyncPausedMsgReq_body).has_is_sync_paused());
      EXPECT_EQ(paused, b.GetExtension(IPCNotifySyncPausedMsgReq_body).is_sync_paused());
    });
    EXPECT_EQ(paused, p.is_sync_paused);
  }
}

// The state answer carries the interrupt of a sync that waits, whole, and none otherwise; an
// answer to 22231 reads the envelope's code (a sync waited or not).
TEST(Converters, TheStateAnswerCarriesTheWaitingInterruptOnlyWhileOneWaits) {
  // The outcome travels in the envelope's head and not in the body, so unpacking a response takes
  // both.
  MsgHead head;
  head.set_retcode(0);
  CSyncStateGetRsp state;
  state.is_sync_paused = 1;
  state.sync_sequence = 12;
  // This flag decides whether the interrupt is packed; the members of waiting_interrupt set below
  // would not travel without it.
  state.waiting = true;
  state.waiting_interrupt.msg_type = 4097;
  state.waiting_interrupt.fluctuated_count = 35;
  state.waiting_interrupt.baseline_count = 45;
  // Two entries on the left and one on the right, so exchanged sides show in the sizes.
  state.waiting_interrupt.left_diff_info = {Diff(1), Diff(2)};
  state.waiting_interrupt.right_diff_info = {Diff(3)};
  state.changes_waiting = 3;
  // A blank and non-ASCII characters, which must come back byte for byte.
  state.sync_folder = "/home/u/Other 同步";
  state.kept_note = "2 files (3.0 KiB) are kept aside in /home/u/Other 同步/.kalder/7/recycle";
  state.kept_tip = "有2个文件（3.0 KiB）…已保留在 /home/u/Other 同步/.kalder/7/recycle";
  MsgBody body;
  PackRspBody(state, &body);
  const auto& m = body.rspmsg_body().GetExtension(IPCSyncStateGetMsgRsp_body);
  EXPECT_EQ(1u, m.is_sync_paused());
  EXPECT_EQ(12u, m.sync_sequence());
  // Has to hold before the reads below: a message field that is absent would quietly read as
  // defaults.
  ASSERT_TRUE(m.has_waiting_interrupt());
  EXPECT_EQ(2, m.waiting_interrupt().left_diff_info_size());
  CSyncStateGetRsp back;
  UnpackRspBody(back, head, body);
  EXPECT_EQ(0, back.retcode);
  EXPECT_EQ(1u, back.is_sync_paused);
  EXPECT_EQ(12u, back.sync_sequence);
  ASSERT_TRUE(back.waiting);
  EXPECT_EQ(35, back.waiting_interrupt.fluctuated_count);
  EXPECT_EQ(45, back.waiting_interrupt.baseline_count);
  ASSERT_EQ(1u, back.waiting_interrupt.right_diff_info.size());
  EXPECT_EQ("p3", back.waiting_interrupt.right_diff_info[0].path);
  // Index 1 is the last left entry, so this also shows that the list did not end after its first
  // element.
  EXPECT_EQ("was", back.waiting_interrupt.left_diff_info[1].originalPath);
  EXPECT_EQ(3, back.changes_waiting);
  EXPECT_EQ("/home/u/Other 同步", back.sync_folder);
  EXPECT_EQ(state.kept_note, back.kept_note);
  EXPECT_EQ(state.kept_tip, back.kept_tip);

  // Nothing waits: no interrupt and no count of changes on the wire, and a structure read again
  // forgets the last ones.
  CSyncStateGetRsp idle;
  MsgBody idleBody;
  PackRspBody(idle, &idleBody);
  const auto& idleMessage = idleBody.rspmsg_body().GetExtension(IPCSyncStateGetMsgRsp_body);
  EXPECT_FALSE(idleMessage.has_waiting_interrupt());
  EXPECT_FALSE(idleMessage.has_changes_waiting());
  EXPECT_FALSE(idleMessage.has_sync_folder());
  EXPECT_FALSE(idleMessage.has_kept_note());
  EXPECT_FALSE(idleMessage.has_kept_tip());
  // Reads into back on purpose, which still holds the values of the waiting answer; a fresh
  // structure would pass even if unpacking cleared nothing.
  UnpackRspBody(back, head, idleBody);
  EXPECT_FALSE(back.waiting);
  EXPECT_TRUE(back.waiting_interrupt.left_diff_info.empty());
  EXPECT_EQ(0, back.changes_waiting);
  EXPECT_TRUE(back.sync_folder.empty());
  EXPECT_TRUE(back.kept_note.empty());
  EXPECT_TRUE(back.kept_tip.empty());
  // A number not known is said as -1.
  idle.changes_waiting = -1;
  // waiting is still false, so the count does not depend on an interrupt being there: 0 is left
  // off the wire, as seen above, while -1 is sent.
  PackRspBody(idle, &idleBody);
  UnpackRspBody(back, head, idleBody);
  EXPECT_EQ(-1, back.changes_waiting);

  MsgHead refused;
  refused.set_retcode(1168);
  refused.set_retmsg("no sync waits");
  CSyncInterruptResultRsp answer;
  // The body is empty, so the code and the text can only have come from the head.
  UnpackRspBody(answer, refused, MsgBody());
  EXPECT_EQ(1168, answer.retcode);
  EXPECT_EQ("no sync waits", answer.retmsg);
}

TEST(Converters, InterruptEntriesKeepTheirSideAndWholeSize) {
  CNotifySyncInterruptReq req;
  req.msg_type = 4097;
  req.err_code = 2;
  req.err_msg = "many";
  req.left_diff_info = {Diff(1), Diff(2)};
  req.right_diff_info = {Diff(3)};
  // A negative size must stay negative and not turn into a large unsigned number.
  req.left_diff_info[1].size = -1;
  // The value is 4294967301; cut to 32 bits it would read 5. The LL suffix makes the shift itself
  // 64 bits wide, as 4 << 30 does not fit an int.
  req.right_diff_info[0].size = (4LL << 30) + 5;  // over 4 GiB: kept whole
  req.fluctuated_count = 40;
  req.baseline_count = 50;
  auto back = RoundTripRequest(req, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCNotifySyncInterruptMsgReq_body);
    EXPECT_EQ(4097, m.msg_type());
    ASSERT_EQ(2, m.left_diff_info_size());
    ASSERT_EQ(1, m.right_diff_info_size());
    const DiffInfoMsg& d = m.left_diff_info(0);
    // 0 because Diff uses the operation '~'; the next-but-one kind of check, in
    // PatchEntriesTakeTheirKindFromTheOperation, goes through the other operations.
    EXPECT_EQ(0, d.diff_type());
    EXPECT_EQ("p1", d.path());
    EXPECT_EQ(101, d.size());
    EXPECT_EQ("now", d.presentpath());
    EXPECT_EQ("was", d.originalpath());
    // The characters travel as numbers, so the literal is compared by its character code. The
    // three differ, which shows a mix-up of type, option and from.
    EXPECT_EQ('R', d.type());
    EXPECT_EQ('~', d.option());
    EXPECT_EQ('L', d.from());
    EXPECT_EQ(-1, m.left_diff_info(1).size());
    EXPECT_EQ((4LL << 30) + 5, m.right_diff_info(0).size());
    EXPECT_EQ(40, m.fluctuated_count());
    EXPECT_EQ(50, m.baseline_count());
  });
  EXPECT_EQ((4LL << 30) + 5, back.right_diff_info.at(0).size);
  EXPECT_EQ("p3", back.right_diff_info.at(0).path);

  // Unpacking into a structure that holds entries replaces them.
  MsgBody body;
  PackReqBody(req, &body);
  // back already holds two left entries from the round trip; appending instead of replacing would
  // give four.
  UnpackReqBody(back, body);
  EXPECT_EQ(2u, back.left_diff_info.size());
}

TEST(Converters, PatchEntriesTakeTheirKindFromTheOperation) {
  // The operation alone decides the kind: '+', '#' and '^' give 1, while '-', '~' and '=' give 0.
  // A new operation needs a row here.
  struct Case {
    char op;
    int diffType;
  } cases[] = {{'+', 1}, {'#', 1}, {'^', 1}, {'-', 0}, {'~', 0}, {'=', 0}};
  for (const Case& c : cases) {
    // 3LL << 30 is 3221225472, which an int32_t would show as -1073741824. The side and type
    // letters stay the same in every case, so a changing diff_type can come only from the
    // operation.
    auto d = MakePatchDiffInfo(c.op, 'B', 'D', 3LL << 30, "new", "new", "old");
    // Streaming the operation names the failing row, since the loop reports the same source line
    // for each case.
    EXPECT_EQ(c.diffType, d.diff_type) << c.op;
    EXPECT_EQ(c.op, d.option);
    EXPECT_EQ('B', d.from);
    EXPECT_EQ('D', d.type);
    EXPECT_EQ(3LL << 30, d.size);  // 3 GiB stays positive
  }
  // The scan form takes just an operation and a path, but follows the same rule for the kind.
  EXPECT_EQ(1, MakeScanDiffInfo('+', "a").diff_type);
  EXPECT_EQ(0, MakeScanDiffInfo('-', "a").diff_type);
  EXPECT_EQ("a", MakeScanDiffInfo('-', "a").path);
}

TEST(Converters, ServedRequestsCarryEveryFieldBothWays) {
  RoundTripRequest(CProxyChangeReq{2, "proxy.example", "8080", "u", "p"}, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCProxyChangeMsgReq_body);
    EXPECT_EQ(2u, m.type());
    EXPECT_EQ("proxy.example", m.url());
    EXPECT_EQ("8080", m.port());
    EXPECT_EQ("u", m.user());
    EXPECT_EQ("p", m.psw());
  });
  // Negative, to show that the count is carried as a signed number.
  RoundTripRequest(CSyncStartReq{-7}, [](const ReqMsgBody& b) {
    EXPECT_EQ(-7, b.GetExtension(IPCSyncStartMsgReq_body).sync_times());
  });
  RoundTripRequest(CSyncStopReq{3}, [](const ReqMsgBody& b) {
    EXPECT_EQ(3, b.GetExtension(IPCSyncStopMsgReq_body).option());
  });
  RoundTripRequest(CSyncFilterSetReq{{"x", "y"}}, [](const ReqMsgBody& b) {
    EXPECT_EQ("y", b.GetExtension(IPCSyncFilterSetMsgReq_body).no_sync_dir_path(1));
  });
  RoundTripRequest(CSyncPathChangeReq{"old", "new", "root", "main"}, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCSyncPathChangeMsgReq_body);
    EXPECT_EQ("old", m.old_sync_path());
    EXPECT_EQ("new", m.new_sync_path());
    EXPECT_EQ("root", m.root_dir_key());
    EXPECT_EQ("main", m.main_dir_key());
  });
  auto interrupt =
      RoundTripRequest(CSyncInterruptResultReq{4097, 0, true, ""}, [](const ReqMsgBody& b) {
        const auto& m = b.GetExtension(IPCSyncInterruptResultMsgReq_body);
        EXPECT_EQ(4097, m.msgtype());
        // continue is a C++ keyword, so the generated accessor ends in an underscore, and the
        // structure's member is spelled the same way.
        EXPECT_TRUE(m.continue_());
      });
  EXPECT_TRUE(interrupt.continue_);
  RoundTripRequest(CFetchSubDirPathsReq{"key", "a/b", 2}, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCFetchSubDirPathsMsgReq_body);
    EXPECT_EQ("key", m.mainkey());
    EXPECT_EQ("a/b", m.path_name());
    EXPECT_EQ(2, m.req_type());
  });
  CFilterPathInfoReq filter;
  filter.filter_files = {"Photos/2019/*", "x.txt"};
  filter.mid_checked_folders = {"b", "a", "b"};  // in the UI's order, repeats included
  filter.main_key = "mk";
  filter.new_set_flag = true;
  // The numbers from here on are 1 to 5, one per member, so that neighbouring limits cannot be
  // exchanged unnoticed.
  filter.synchronize_interval = 1;
  filter.fluctuate_rate = 2;
  filter.fluctuate_count = 3;
  filter.sync_report_strategy = "s";
  filter.retryConfig = "r";
  filter.upload_limit_size = 4;
  filter.download_limit_size = 5;
  filter.wildcards = {"*.tmp"};
  filter.vip_uins = "1,2";
  auto f = RoundTripRequest(filter, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCFilterPathInfoMsgReq_body);
    EXPECT_EQ("mk", m.main_key());
    EXPECT_EQ("x.txt", m.filter_files(1));
    ASSERT_EQ(3, m.mid_checked_folders_size());
    EXPECT_TRUE(m.new_set_flag());
    EXPECT_EQ(1, m.synchronize_interval());
    EXPECT_EQ(2, m.fluctuate_rate());
    EXPECT_EQ(3, m.fluctuate_count());
    EXPECT_EQ("s", m.sync_report_strategy());
    EXPECT_EQ("r", m.retryconfig());
    EXPECT_EQ(4, m.upload_limit_size());
    EXPECT_EQ(5, m.download_limit_size());
    EXPECT_EQ("*.tmp", m.wildcards(0));
    EXPECT_EQ("1,2", m.vip_uins());
  });
  // Collecting the folders in a set would give "a", "b" and fail here; order and repeats both have
  // to survive.
  EXPECT_EQ((std::vector<std::string>{"b", "a", "b"}), f.mid_checked_folders);
  RoundTripRequest(CResetSyncReq{6}, [](const ReqMsgBody& b) {
    EXPECT_EQ(6, b.GetExtension(IPCResetSyncMsgReq_body).req_type());
  });
  RoundTripRequest(CSyncSettingsReq{true}, [](const ReqMsgBody& b) {
    EXPECT_TRUE(b.GetExtension(IPCSyncSettingsMsgReq_body).recycle_mode());
  });
  RoundTripRequest(CAdjustTransportTaskReq{"task-9"}, [](const ReqMsgBody& b) {
    EXPECT_EQ("task-9", b.GetExtension(IPCAdjustTransportTaskMsgReq_body).id());
  });
  // The outermost braces are the request, the next its list, the inner ones the two items, each
  // with path, type and status.
  RoundTripRequest(CGetItemStatusReq{{{"a", 1, 2}, {"b", 3, 4}}}, [](const ReqMsgBody& b) {
    const auto& m = b.GetExtension(IPCGetItemStatusMsgReq_body);
    ASSERT_EQ(2, m.items_size());
    EXPECT_EQ("b", m.items(1).path_name());
    EXPECT_EQ(3, m.items(1).type());
    EXPECT_EQ(4, m.items(1).status());
  });
  RoundTripRequest(CGetChildrenItemStatusReq{"dir"}, [](const ReqMsgBody& b) {
    EXPECT_EQ("dir", b.GetExtension(IPCGetChildrenItemStatusMsgReq_body).path_name());
  });
}

TEST(Converters, ARequestWithoutBodyReadsAsDefaults) {
  MsgBody empty;
  // Starts at 99 so that the 0 below proves the unpacking wrote the member, and did not merely
  // leave a fresh one alone.
  CSyncStartReq start{99};
  UnpackReqBody(start, empty);
  EXPECT_EQ(0, start.sync_times);
  CFilterPathInfoReq filter;
  // The same idea for a list: an old entry must not outlive a request that has none.
  filter.wildcards = {"left over"};
  UnpackReqBody(filter, empty);
  EXPECT_TRUE(filter.wildcards.empty());
  EXPECT_EQ(0, filter.synchronize_interval);  // the schema's default, not the structure's
  // The schema has no message for 22236: the request is the envelope alone.
  MsgBody body;
  PackReqBody(CDeleteHistoryReq(), &body);
  // Checks for absence, not emptiness: an empty request body would still count as present.
  EXPECT_FALSE(body.has_reqmsg_body());
}

TEST(Converters, ServedResponsesCarryTheirPayloadOrAnEmptyExtensionOrNothing) {
  CSyncTotalProgressGetRsp progress;
  progress.upload_count = 1;
  progress.curr_upload_file_list = {"a", "b", "c"};
  progress.curr_download_file_list = {"d"};
  progress.totalSize = 9;
  MsgBody body;
  PackRspBody(progress, &body);
  // An extension is reached through its identifier, so reading with the wrong one gives an empty
  // message and not an error.
  const auto& m = body.rspmsg_body().GetExtension(IPCSyncTotalProgressGetMsgRsp_body);
  EXPECT_EQ("c", m.curr_upload_file_list(2));
  EXPECT_EQ(9u, m.totalsize());
  MsgHead head;
  head.set_retcode(0);
  // Lives in the head alone; progress.retmsg is empty, so "ok" in back must come from here.
  head.set_retmsg("ok");
  CSyncTotalProgressGetRsp back;
  UnpackRspBody(back, head, body);
  EXPECT_EQ(progress.curr_upload_file_list, back.curr_upload_file_list);
  EXPECT_EQ("ok", back.retmsg);

  CGetSyncDirRsp dir;
  dir.path_name = "/sync";
  dir.items = {{"x", 1, 2}};
  MsgBody dirBody;
  PackRspBody(dir, &dirBody);
  CGetSyncDirRsp dirBack;
  // The same head serves every answer in this test, while each body is new, so nothing can leak
  // from one answer into the next.
  UnpackRspBody(dirBack, head, dirBody);
  EXPECT_EQ("/sync", dirBack.path_name);
  EXPECT_EQ("x", dirBack.items.at(0).path_name);

  CIsSyncPausedRsp paused;
  paused.is_sync_paused = 1;
  MsgBody pausedBody;
  PackRspBody(paused, &pausedBody);
  CIsSyncPausedRsp pausedBack;
  UnpackRspBody(pausedBack, head, pausedBody);
  EXPECT_EQ(1u, pausedBack.is_sync_paused);
  EXPECT_EQ(0, pausedBack.retcode);

  MsgBody adjust;
  PackRspBody(CAdjustTransportTaskRsp(), &adjust);
  // No field was set, yet the extension must be present. The filter answer below is the opposite
  // case, with no extension at all, and HasExtension tells the two apart.
  EXPECT_TRUE(adjust.rspmsg_body().HasExtension(IPCAdjustTransportTaskMsgRsp_body));
  MsgBody filter;
  PackRspBody(CFilterPathInfoRsp(), &filter);
  EXPECT_FALSE(filter.rspmsg_body().HasExtension(IPCFilterPathInfoMsgRsp_body));
}

TEST(Converters, AnswersToNotificationsAndRequestsReadWhatTheirSideReads) {
  MsgHead head;
  // Differs from the initial codes of the structures below, so a copied code can be told from an
  // untouched one.
  head.set_retcode(5);
  head.set_retmsg("answer");
  // The UI's answer to the interrupt: its choice in the extension, the envelope's code as ret.
  CNotifySyncInterruptRsp choice;
  choice.msg_type = 4097;
  choice.continue_ = true;
  // A decoy: reading 5 below shows that ret is taken from the envelope and not from the 7 of the
  // answering side.
  choice.ret = 7;
  MsgBody body;
  PackRspBody(choice, &body);
  CNotifySyncInterruptRsp read;
  UnpackRspBody(read, head, body);
  EXPECT_EQ(4097, read.msg_type);
  EXPECT_TRUE(read.continue_);
  EXPECT_EQ(5, read.ret);

  CNotifySyncStateRsp state;
  // The body is empty, so this answer is judged by the envelope alone.
  UnpackRspBody(state, head, MsgBody());
  EXPECT_EQ(5, state.retcode);
  EXPECT_EQ("answer", state.retmsg);

  // Answers nobody reads leave the structure as it was.
  CNotifySubDirInfoRsp sub;
  // Not even the envelope's 5 is copied, so the code keeps its starting value, kRetNotAnswered. A
  // caller must not take the outcome of such a notification from here.
  UnpackRspBody(sub, head, body);
  EXPECT_EQ(kRetNotAnswered, sub.retcode);
  CResetSyncRsp reset;
  UnpackRspBody(reset, head, body);
  // The same behaviour with another starting value: this structure begins at 0, so 0 here does not
  // mean that the other side reported success.
  EXPECT_EQ(0, reset.retcode);
  EXPECT_EQ("", reset.retmsg);
  MsgBody none;
  PackRspBody(CNotifyPlumaReportRsp(), &none);
  EXPECT_FALSE(none.has_rspmsg_body());
}

TEST(KernelConverters, TheUserInformationKeepsEachTerminalRecordAndIsReadFromEitherExtension) {
  tavlen::mobox::__tag_user_info_get_rsp sent;
  sent.user_info.nick_name = "nick";
  // 1 << 40 is 1 TiB and needs more than 32 bits; the ull suffix makes the shift 64 bits wide.
  sent.user_info.total_space = 1ull << 40;
  sent.file_max_info.max_index_number = 5000000000ull;
  // The two terminal records have the same members, so they get different values (9 and 99 here, 3
  // and 33 below); filling both from one record would fail.
  sent.vip_terminal_info.max_task_number = 9;
  sent.vip_terminal_info.max_download_speed = 99;
  sent.terminal_info.max_task_number = 3;
  sent.terminal_info.max_download_speed = 33;
  sent.clean_info.left_cleaning_days = 4;
  ipc::MsgBody asControl;  // the daemon's answer: extension 20207
  ipc::PackRspBody(sent, &asControl);
  ipc::MsgHead head;
  head.set_retcode(0);
  head.set_retmsg("ok");
  tavlen::mobox::__tag_user_info_get_rsp got;
  ipc::UnpackRspBody(got, head, asControl);
  EXPECT_EQ(0, got.retcode);
  EXPECT_EQ("ok", got.retmsg);
  EXPECT_EQ("nick", got.user_info.nick_name);
  EXPECT_EQ(1ull << 40, got.user_info.total_space);
  EXPECT_EQ(5000000000ull, got.file_max_info.max_index_number);
  EXPECT_EQ(9u, got.vip_terminal_info.max_task_number);
  EXPECT_EQ(99u, got.vip_terminal_info.max_download_speed);
  EXPECT_EQ(3u, got.terminal_info.max_task_number);
  EXPECT_EQ(33u, got.terminal_info.max_download_speed);
  EXPECT_EQ(4u, got.clean_info.left_cleaning_days);
  // The same record as extension 22205.
  ipc::MsgBody asRequest;
  // PackRspBody writes this record as the control extension, so the other form is made by parsing
  // the same bytes into it. That works only as long as both messages number their fields alike. A
  // failed parse is noticed by the values expected below.
  asRequest.mutable_rspmsg_body()->MutableExtension(ipc::IPCUserInfoGetMsgRsp_body)->ParseFromString(
      asControl.rspmsg_body().GetExtension(ipc::IPCControlUserInfoGetMsgRsp_body).SerializeAsString());
  tavlen::mobox::__tag_user_info_get_rsp fromRequest;
  ipc::UnpackRspBody(fromRequest, head, asRequest);
  EXPECT_EQ(9u, fromRequest.vip_terminal_info.max_task_number);
  EXPECT_EQ(3u, fromRequest.terminal_info.max_task_number);
  EXPECT_EQ("nick", fromRequest.user_info.nick_name);
  // An answer without any record reads as the schema's defaults.
  tavlen::mobox::__tag_user_info_get_rsp empty;
  // With neither extension present the result is not zeros: 2 tasks and 2097152, which is 2 * 1024
  // * 1024, are the limits a reader gets. Code that treats 0 as "no answer" would therefore not
  // recognise this case.
  ipc::UnpackRspBody(empty, head, ipc::MsgBody());
  EXPECT_EQ(2u, empty.terminal_info.max_task_number);
  EXPECT_EQ(2097152u, empty.terminal_info.max_download_speed);
}
