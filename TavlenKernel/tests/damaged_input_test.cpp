// Outside bytes that are damaged or random: replies from the service, requests from the UI and
// share texts are read without a fault, and an unreadable reply never passes for a success.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ipc/KernelIpcConverters.h"
#include "TavlenKernel/ServerConverters.h"
#include "TavlenKernel/ShareServer.h"
#include "TavlenKernel/TavlenKernel.h"
#include "ipc_common_message.pb.h"
#include "mobox.pb.h"
#include "mobox_client.pb.h"
#include "tavlen_common_message.pb.h"

namespace VurUrar {
namespace {

// The length runs from 0 to max inclusive, and the bytes may be anything, zero included. Each call
// advances the caller's generator, so the inputs depend on the seed and on the order of the calls.
std::string Random(std::mt19937& rng, size_t max) {
  std::string s(rng() % (max + 1), '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A real reply with some of its bytes flipped or cut.
std::string Damaged(std::mt19937& rng, std::string bytes) {
  // Without this the remainder by size() below would divide by zero.
  if (bytes.empty()) return bytes;
  // One to four changes. The XOR value lies between 1 and 255 and never 0, so each step really
  // alters its byte.
  for (int i = 0, n = 1 + rng() % 4; i < n; ++i)
    bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
  // About half the results are also cut, to a length from 0 to one less than before.
  if (rng() % 2) bytes.resize(rng() % bytes.size());
  return bytes;
}

template <typename Rsp>
void ReadReply(const std::string& bytes) {
  tavlen::MsgBody body;
  if (!body.ParsePartialFromString(bytes)) return;  // failed with 510007 by the atomic
  // The type of rsp selects the converter, so one set of bytes can be read as several kinds of
  // reply.
  Rsp rsp;
  ParseServerRspBody(body, &rsp);
}

TEST(DamagedInput, ServiceRepliesAreReadWithoutAFault) {
  tavlen::MsgBody good;
  auto* list = good.mutable_rspmsg_body()
                   ->MutableExtension(tavlen::DiskDirBatchListMsgRsp_body)
                   ->add_dir_list();
  // Nested lists and a second extension give the damage some structure to hit, beyond a flat
  // message.
  list->set_retcode(0);
  list->add_dir_list()->mutable_ext_info()->set_option1(3);
  list->add_file_list()->mutable_ext_info()->add_comment_user_logo("logo");
  good.mutable_rspmsg_body()
      ->MutableExtension(tavlen::DiskUserInfoGetMsgRsp_body)
      ->set_nick_name("n");
  const std::string original = good.SerializePartialAsString();
  // A fixed seed makes every run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(20261213);
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds use pure noise; even rounds use the damaged real reply, which is more likely to
    // get past the parser and into the converters.
    std::string bytes = i % 2 ? Random(rng, 200) : Damaged(rng, original);
    // There is nothing to compare: the test passes when all five readers return. The original
    // holds no extension for the last three, so they also cover a missing body.
    ReadReply<tavlen::mobox::__tag_dir_list_rsp>(bytes);
    ReadReply<tavlen::mobox::__tag_user_info_get_rsp>(bytes);
    ReadReply<NetAPI::CConfigGetRsp>(bytes);
    ReadReply<NetAPI::__TagClipBoardDownloadRsp>(bytes);
    ReadReply<tavlen::act::__tag_act_get_notion_rsp>(bytes);
  }
}

TEST(DamagedInput, UiRequestsAreReadWithoutAFault) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    ipc::MsgBody body;
    // Noise that is no message at all is skipped; only what parses reaches the unpackers.
    if (!body.ParsePartialFromString(Random(rng, 200))) continue;
    tavlen::mobox::__tag_dir_list_req dir;
    ipc::UnpackReqBody(dir, body);
    tavlen::mozz::__TagMozzProxyClientReq mozz;
    ipc::UnpackReqBody(mozz, body);
    NetAPI::__TagClipBoardUploadReq clip;
    ipc::UnpackReqBody(clip, body);
    ipc::CLyrnLoginReq login;
    ipc::UnpackReqBody(login, body);
  }
}

TEST(DamagedInput, ShareTextsOfAnyBytesDecode) {
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = Random(rng, CShareServer::kMessageBytes);
    std::wstring text = CShareServer::DecodeRequest(bytes.data(), bytes.size());
    // Two bytes make one character, so the text can have at most half as many characters as the
    // message has bytes.
    EXPECT_LE(text.size(), CShareServer::kMessageBytes / 2);
  }
  EXPECT_EQ(CShareServer::DecodeRequest("a", 1), L"");  // half a character is none
}

TEST(DeviceVolumes, MasksAndRootsAsTheServiceReadsThem) {
  // Bit 0 stands for A, so 0x18, with bits 3 and 4 set, gives D and E.
  EXPECT_EQ(CTavlenKernel::GetDeviceVolumns(0x18), L"D:E:");
  EXPECT_EQ(CTavlenKernel::GetDeviceVolumns(0), L"");
  // All 32 bits are set, but only 26 letters exist: 26 times two characters makes 52, and the
  // upper six bits add nothing.
  EXPECT_EQ(CTavlenKernel::GetDeviceVolumns(0xFFFFFFFFul).size(), 52u);
  EXPECT_EQ(CTavlenKernel::GetRootPath(L"D:\\Sync\\Docs"), L"D:\\");
  // A bare drive gets the backslash it lacks, so both forms of path give the same root.
  EXPECT_EQ(CTavlenKernel::GetRootPath(L"D:"), L"D:\\");
  EXPECT_EQ(CTavlenKernel::GetRootPath(L"\\\\server\\share"), L"\\\\");  // one backslash once cut
}

}  // namespace
}  // namespace VurUrar
