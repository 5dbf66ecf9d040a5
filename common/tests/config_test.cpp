// The configuration centre: option file, error bundle, device id, the shell's shared block,
// cloud configuration tips and the account state's resets.
#include "common/ConfigCenter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/DiskUtilString.h"
#include "common/DeviceDb.h"
#include "platform/markup/Markup.h"
#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/registry.h"
#include "platform/win/shared_memory.h"
#include "config_test_env.h"

namespace VurUrar {
namespace {

// Runs the configuration centre against a throwaway root folder and checks both its answers and
// what it leaves on disk, in the registry and in the shared memory block. A test first puts files,
// rows or registry values in place where it needs them, then builds a centre and queries it.
// Building another centre over the same root plays the part of a later run, so what it reports
// must have come from storage. The helpers read and write that storage directly or through the
// device database, without asking the centre.
class ConfigCentreTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = configtest::UsePrivateRoot("config_test");
    ASSERT_FALSE(root_.empty());
    product_ = root_ + "/data/Zenvoro/TavlenDesk";
    bundle_ = product_ + "/ErrorBundleServer.xml";
  }
  void TearDown() override {
    // The lister is set through a static call and would outlive the fixture, so a later test would
    // take its device id from these made-up adapters.
    CConfigCenter::SetAdapterListerForTesting(nullptr);
    configtest::RemovePrivateRoot(root_);
  }
  // Replaces the whole file. The folder must exist already, because an ofstream creates none.
  void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // Gives an empty string when the file cannot be opened, which callers see as a mismatch or as a
  // length of 0.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Deletes the old rows before inserting, so devinfo ends with exactly one row, the only count
  // StoredDeviceId accepts. A failed ASSERT here leaves just this helper; the test itself runs on.
  void StoreDeviceId(const wchar_t* id) {
    CCommonDB db;
    ASSERT_EQ(1, db.Init());
    ASSERT_EQ(1, db.del(L"devinfo"));
    std::vector<std::wstring> row = {id};
    ASSERT_EQ(1, db.insert(L"devinfo", row));
  }
  std::wstring StoredDeviceId() {
    CCommonDB db;
    std::vector<std::vector<std::wstring>> rows;
    if (!db.Init() || !db.select(L"devinfo", rows) || rows.size() != 1) return L"<none>";
    return rows[0][0];
  }

  std::string root_;
  std::string product_;
  std::string bundle_;
};

TEST_F(ConfigCentreTest, InitializeOpensTheAccountsOptionFile) {
  CConfigCenter centre;
  EXPECT_EQ(&centre, CConfigCenter::GetSingletonPtr());
  EXPECT_EQ(0, CConfigCenter::IsInitComplete2());
  // The account number is above 2^32 on purpose: cut to 32 bits it would be 1286608618, which
  // would show in both GetUin and the name of the .cfg file.
  ASSERT_EQ(0, centre.Initialize(9876543210LL, L"nick"));
  EXPECT_EQ(9876543210LL, centre.GetUin());
  EXPECT_EQ(L"nick", centre.GetNickName());
  EXPECT_EQ(3000u, centre.m_dwCommandStartDelay);
  EXPECT_EQ(0, access((product_ + "/9876543210.cfg").c_str(), F_OK));
  EXPECT_EQ(0, centre.IsOlderDbWithoutConfig());

  ASSERT_EQ(1, centre.SetUserOption(L"sync_path", std::wstring(L"/home/u/Tavlen/9876543210")));
  std::wstring path;
  EXPECT_EQ(1, centre.GetSyncPath(path));
  EXPECT_EQ(L"/home/u/Tavlen/9876543210", path);
  centre.SetInitComplete(1);
  EXPECT_EQ(1, CConfigCenter::IsInitComplete2());

  // The UI's database without an option file marks an older installation.
  Write(product_ + "/555.db", "");
  EXPECT_EQ(0, centre.Initialize(555, L"other"));
  EXPECT_EQ(1, centre.IsOlderDbWithoutConfig());
  // The flag was set to 1 for the previous account; switching accounts on the same centre clears
  // it.
  EXPECT_EQ(0, centre.IsInitComplete());

  // An option file that cannot be opened.
  std::filesystem::create_directories(product_ + "/777.cfg");
  // A folder holds the option file's name, so opening it fails.
  EXPECT_EQ(-1, centre.Initialize(777, L"x"));
  // The account number changes even though Initialize failed, so GetUin says nothing about whether
  // the options are usable.
  EXPECT_EQ(777, centre.GetUin());
}

TEST_F(ConfigCentreTest, ResetRestoresNumbersAndProvider) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zenvoro\\TavlenDesk", 0,
                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  DWORD provider = 7;
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(key, L"Provider", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&provider),
                           sizeof(provider)));
  CConfigCenter centre;
  EXPECT_EQ(7u, centre.GetProviderId());
  // The same value name again, now as text: two wide characters, the digit and its terminator. A
  // centre built after this reports the default 1 and does not convert the "7".
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExW(key, L"Provider", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"7"),
                           2 * sizeof(wchar_t)));
  RegCloseKey(key);
  {
    CConfigCenter other;
    EXPECT_EQ(1u, other.GetProviderId());
  }

  // A fresh record starts as failed (-1) with its limits already filled in.
  tavlen::mobox::__tag_user_info_get_rsp info;
  EXPECT_EQ(-1, info.retcode);
  EXPECT_EQ(10u, info.file_max_info.max_dir_layer_number);
  info.retcode = 0;
  info.user_info.used_space = 5;
  info.user_info.nick_name = "n";
  info.tavlen_vip_info.tavlen_vip = true;
  info.tavlen_vip_info.vip_iap_auto_pay = true;
  info.tavlen_vip_info.grow_speed = 3;
  info.vip_terminal_info.max_task_number = 9;
  info.clean_info.user_status = 4;
  centre.SetDiskUserInfo(info);
  EXPECT_EQ(9u, centre.cur_terminal_info().max_task_number);  // a member: the members' record
  centre.SetDeviceID(L"dev");
  // Initialize resets the user record only in part. Used space goes from 5 to 0, membership from
  // true to false and the members' task number from 9 to 2, while the auto-pay flag, grow_speed 3
  // and user_status 4 survive. The retcode reads 0 afterwards, not the -1 of a fresh record.
  EXPECT_EQ(0, centre.Initialize(1, L"n"));
  EXPECT_EQ(1u, centre.GetProviderId());
  EXPECT_EQ(3000u, centre.m_dwCommandStartDelay);
  const tavlen::mobox::__tag_user_info_get_rsp after = centre.GetDiskUserInfo();
  EXPECT_EQ(0, after.retcode);
  EXPECT_EQ(0u, after.user_info.used_space);
  EXPECT_EQ("n", after.user_info.nick_name);
  EXPECT_FALSE(after.tavlen_vip_info.tavlen_vip);
  EXPECT_TRUE(after.tavlen_vip_info.vip_iap_auto_pay);
  EXPECT_EQ(3, after.tavlen_vip_info.grow_speed);
  EXPECT_EQ(2u, after.vip_terminal_info.max_task_number);
  EXPECT_EQ(4u, after.clean_info.user_status);
  // With membership cleared the current record is the ordinary one again. Comparing addresses
  // shows that a reference to the stored record comes back, not a copy.
  EXPECT_EQ(&centre.terminal_info(), &centre.cur_terminal_info());

  centre.SetID(42);
  const unsigned char* id = centre.GetID();
  // The id is sixteen ASCII digits and is read by count, not as a terminated string. Just the
  // first eight have a fixed value here.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(id[i] >= '0' && id[i] <= '9');
  EXPECT_EQ(0, std::memcmp(id, "00000001", 8));
}

TEST_F(ConfigCentreTest, BundleIsReadAndBuiltInTextsOverrideIt) {
  // Three cases in one file: an id that also has a built-in text, an id listed twice, and an id
  // too large for 32 bits. It is written before the centre exists, so it is there whenever the
  // centre loads it.
  Write(bundle_,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<StringBundle>\r\n"
        "<String id=\"510003\">other text</String>\r\n"
        "<String id=\"777\">first</String>\r\n<String id=\"777\">\xe5\x86\x8d</String>\r\n"
        "<String id=\"4294967297\">wrapped</String>\r\n</StringBundle>\r\n");
  CConfigCenter centre;
  std::wstring text;
  EXPECT_EQ(1, centre.GetErrCodeInfo(510003, text));
  EXPECT_EQ(L"\u7f51\u7edc\u9519\u8bef", text);
  EXPECT_EQ(1, centre.GetErrCodeInfo(777, text));
  // The second 777 entry wins, and its UTF-8 bytes e5 86 8d come back as the single character
  // U+518D.
  EXPECT_EQ(L"\u518d", text);
  // 4294967297 is 2^32 + 1, so as a 32-bit code it becomes 1.
  EXPECT_EQ(1, centre.GetErrCodeInfo(1, text));
  EXPECT_EQ(L"wrapped", text);
  // The bundle written above has no entry for these codes, so their texts can come only from the
  // centre itself.
  const struct {
    int code;
    const wchar_t* text;
  } builtIn[] = {
      {510002, L"\u89e3\u5bc6\u670d\u52a1\u5668\u6570\u636e\u51fa\u9519"},
      {510004, L"\u670d\u52a1\u5668\u8d85\u65f6"},
      {510005, L"\u65e0\u6cd5\u8fde\u63a5\u670d\u52a1\u5668"},
      {510006, L"\u8fde\u63a5\u670d\u52a1\u5668\u8d85\u65f6"},
      {510007, L"\u89e3\u5305\u51fa\u9519"},
      {510008, L"\u53d1\u5305\u51fa\u9519"},
      {-1, L"\u6570\u636e\u5e93\u8bfb\u5199\u51fa\u9519\uff0c\u8bf7\u68c0\u67e5\u78c1\u76d8"},
  };
  for (const auto& b : builtIn) {
    EXPECT_EQ(1, centre.GetErrCodeInfo(b.code, text)) << b.code;
    EXPECT_EQ(b.text, text) << b.code;
  }
  // A miss returns 0 and leaves the caller's string alone, so a caller may fill in a fallback text
  // first.
  text = L"untouched";
  EXPECT_EQ(0, centre.GetErrCodeInfo(123, text));
  EXPECT_EQ(L"untouched", text);
}

TEST_F(ConfigCentreTest, BundleOnDiskHoldsTheTextsAskedFor) {
  {
    CConfigCenter centre;
    std::wstring text;
    ASSERT_EQ(1, centre.GetErrCodeInfo(510002, text));
  }
  // The first centre has gone out of scope before the file is read. Only 510002, the code asked
  // for, is in it, not the whole built-in list, and the comparison is byte for byte, line ends
  // included.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<StringBundle>\r\n<String id=\"510002\">"
      "\xe8\xa7\xa3\xe5\xaf\x86\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe6\x95\xb0\xe6\x8d\xae\xe5\x87"
      "\xba\xe9\x94\x99"
      "</String>\r\n</StringBundle>\r\n",
      Read(bundle_));

  CConfigCenter centre;
  std::wstring text;
  centre.SetErrCodeInfo(42, L"server's text");
  ASSERT_EQ(1, centre.GetErrCodeInfo(42, text));
  centre.SaveErrCodeOfServer();
  EXPECT_EQ(0, centre.GetErrCodeInfo(42, text));  // dropped until the next set reloads
  // A different code is set here, so 42 can only have come back from the saved file.
  centre.SetErrCodeInfo(43, L"");
  EXPECT_EQ(1, centre.GetErrCodeInfo(42, text));
  EXPECT_EQ(L"server's text", text);

  CMarkup xml;
  ASSERT_TRUE(xml.Load(DiskUtil::Utf8ToWS(bundle_)));
  ASSERT_TRUE(xml.FindElem(L"StringBundle"));
  ASSERT_TRUE(xml.IntoElem());
  ASSERT_TRUE(xml.FindElem(L"String"));
  EXPECT_EQ(L"42", xml.GetAttrib(L"id"));
  // The search goes on from the entry just found, so false means 42 is the only one: the 510002
  // entry left by the first centre is gone after the save.
  EXPECT_FALSE(xml.FindElem(L"String"));
}

// The first address is all zeros and has to be skipped; the second gives the expected id, in
// lower-case hex with hyphens.
std::vector<std::vector<unsigned char>> TwoAdapters() {
  return {{0, 0, 0, 0, 0, 0}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
}
std::vector<std::vector<unsigned char>> NoAdapters() { return {}; }

TEST_F(ConfigCentreTest, DeviceIdComesFromTheFirstRealAdapterAndIsKept) {
  // Each centre below lives in its own block, so it is destroyed before the test opens the device
  // database for itself.
  CConfigCenter::SetAdapterListerForTesting(&TwoAdapters);
  {
    CConfigCenter centre;
    EXPECT_EQ(L"00-1a-2b-3c-4d-5e", centre.GetDeviceID());
  }
  EXPECT_EQ(L"00-1a-2b-3c-4d-5e", StoredDeviceId());

  // A stored id wins over the adapters.
  StoreDeviceId(L"aa-bb-cc-dd-ee-ff");
  {
    CConfigCenter centre;
    EXPECT_EQ(L"aa-bb-cc-dd-ee-ff", centre.GetDeviceID());
  }
  // A stored all-zero id is replaced and written back.
  StoreDeviceId(L"00-00-00-00-00-00");
  {
    CConfigCenter centre;
    EXPECT_EQ(L"00-1a-2b-3c-4d-5e", centre.GetDeviceID());
  }
  EXPECT_EQ(L"00-1a-2b-3c-4d-5e", StoredDeviceId());

  // Without an adapter the id is random, in the same form, and stays.
  StoreDeviceId(L"");
  CConfigCenter::SetAdapterListerForTesting(&NoAdapters);
  std::wstring random;
  {
    CConfigCenter centre;
    random = centre.GetDeviceID();
  }
  // Six pairs of hex digits and five hyphens make 17 characters; the hyphens stand at 2, 5, 8, 11
  // and 14, where i % 3 is 2.
  ASSERT_EQ(17u, random.size());
  for (size_t i = 0; i < random.size(); ++i) {
    const wchar_t c = random[i];
    if (i % 3 == 2) {
      EXPECT_EQ(L'-', c);
    } else {
      EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')) << random;
    }
  }
  EXPECT_EQ(random, StoredDeviceId());
}

TEST_F(ConfigCentreTest, AFreshDeviceFileIsWrittenOnceAndNotAgainWhenTheIdIsRead) {
  CConfigCenter::SetAdapterListerForTesting(&TwoAdapters);
  // The file header's change counter (bytes 24-27, big-endian) counts its write transactions.
  auto changes = [&]() {
    const std::string file = Read(product_ + "/tavc.db");
    // Too short to hold the counter, which covers a missing file too. The 0u keeps both returns
    // unsigned, as the lambda's deduced type requires.
    if (file.size() < 28) return 0u;
    unsigned n = 0;
    // Bytes 0, 0, 1, 2 give 258. The cast stops a byte of 0x80 or more from being sign-extended
    // over the higher bits.
    for (int i = 24; i < 28; ++i) n = n << 8 | static_cast<unsigned char>(file[i]);
    return n;
  };
  {
    CConfigCenter centre;
    EXPECT_EQ(L"00-1a-2b-3c-4d-5e", centre.GetDeviceID());
  }
  // One transaction has to cover both the table and its row; creating and inserting separately
  // would count 2.
  EXPECT_EQ(1u, changes());
  {
    CConfigCenter centre;
    EXPECT_EQ(L"00-1a-2b-3c-4d-5e", centre.GetDeviceID());
  }
  EXPECT_EQ(1u, changes());
  // Checked after the last count, because this helper opens the database itself.
  EXPECT_EQ(L"00-1a-2b-3c-4d-5e", StoredDeviceId());
}

TEST_F(ConfigCentreTest, SharedBlockHoldsTheSyncFolderTerminated) {
  CConfigCenter centre;
  // Copies the block out by name, as another process would find it; an empty string means there is
  // no such block.
  auto block = [&]() {
    std::string bytes;
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, CConfigCenter::kShellShareName);
    if (!h) return bytes;
    EXPECT_EQ(520u, winplat::FileMappingSize(h));
    const void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 520);
    if (view) bytes.assign(static_cast<const char*>(view), 520);
    UnmapViewOfFile(view);
    CloseHandle(h);
    return bytes;
  };
  ASSERT_EQ(1, centre.ShareSyncPathToShell(L"/home/\u540c/A"));
  std::string expected = winplat::ToUtf16LEBytes(L"/home/\u540c/A");
  // The nine UTF-16 units take 18 bytes and the other 502 must be zero, so the whole block is
  // checked, not just the path and its terminator.
  expected.resize(520, '\0');
  EXPECT_EQ(expected, block());

  // 259 units fill bytes 0 to 517, which leaves exactly one unit for the terminator; the last
  // letter starts at byte 516.
  const std::wstring longest(259, L'a');
  ASSERT_EQ(1, centre.ShareSyncPathToShell(longest));
  std::string bytes = block();
  ASSERT_EQ(520u, bytes.size());
  EXPECT_EQ('a', bytes[516]);
  EXPECT_EQ(std::string(2, '\0'), bytes.substr(518));  // the terminator

  // 260 units would fill the block and leave no room for a terminator. A refused path also wipes
  // the block, so the 259-letter path from before does not linger.
  for (size_t length : {260u, 300u}) {
    EXPECT_EQ(0, centre.ShareSyncPathToShell(std::wstring(length, L'b')));
    EXPECT_EQ(std::string(520, '\0'), block()) << length;
  }
}

TEST_F(ConfigCentreTest, CloudConfigTipsAndFirstRun) {
  CConfigCenter centre;
  NetAPI::CCloudConfigItem tips;
  tips.key = "ClientParam_errcode_tip";
  // Entries end in "} and are parted by commas. Within one, the bars split the fields: the first
  // is the name, the last the tip and those between are the parameters, so n1|a|b|tip gives n1,
  // {a, b} and tip.
  tips.value = "[n1|a|b|tip\"},n2|c|\xe5\x86\x8d\"},n1|z|later\"}]";
  NetAPI::CCloudConfigItem ignored;
  ignored.key = "ClientParam_other";
  // Well formed but under another key, so x must stay unknown.
  ignored.value = "[x|y|z\"}]";
  centre.SetCloudConfigKeyValue({tips, ignored});

  const _ParamsErrTips* first = centre.GetParamsKeyValue(L"n1");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(L"n1", first->strName);
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), first->vecParams);  // the first n1 stays
  EXPECT_EQ(L"tip", first->strLast);
  const _ParamsErrTips* second = centre.GetParamsKeyValue(L"n2");
  ASSERT_NE(nullptr, second);
  EXPECT_EQ((std::vector<std::wstring>{L"c"}), second->vecParams);
  EXPECT_EQ(L"\u518d", second->strLast);
  EXPECT_EQ(nullptr, centre.GetParamsKeyValue(L"x"));
  EXPECT_EQ(1, centre.ShowErrorTipsYellowBar(L"n2"));
  EXPECT_EQ(0, centre.ShowErrorTipsYellowBar(L"x"));

  // Asking changes the answer: the first call returns 1 and records the run, so a caller that
  // needs the value twice must keep it.
  EXPECT_EQ(1, centre.IsRunnngFirstly());
  EXPECT_EQ(0, centre.IsRunnngFirstly());
  winplat::RegistryCloseFiles();  // as a later process would find it
  CConfigCenter later;
  EXPECT_EQ(0, later.IsRunnngFirstly());
}

}  // namespace
}  // namespace VurUrar
