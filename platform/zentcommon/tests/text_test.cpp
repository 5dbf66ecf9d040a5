// Texts by key from the built-in table, the missing-key marker, and $NAME$ templates.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/zentcommon/ZentText.h"

namespace {

// Looks up texts by key and table name, loads extra tables from a file or from memory, and fills
// $NAME$ templates. A failed lookup gives a visible marker that contains the key, so tests that
// care whether a text exists ask HasText instead. The tables loaded here go under names of their
// own, host and damaged, which keeps them apart from the platform table. The template test needs
// no table: it sets named properties on a formatter and then formats literal templates with them.
TEST(TextTest, BuiltInKeysLoadAndAMissingKeyShowsAMarker) {
  EXPECT_EQ(CZentStringW(L"\u786e\u5b9a"), ZentLoadString(L"ConfirmText", L"platform"));
  EXPECT_EQ(CZentStringW(L"\u786e\u5b9a"), ZentLoadString("ConfirmText", "platform"));
  EXPECT_EQ(CZentStringW(L"[missing text: NoSuchKey]"), ZentLoadString(L"NoSuchKey", L"platform"));
  // ConfirmText exists under platform, but an unknown table name does not fall back to it.
  EXPECT_EQ(CZentStringW(L"[missing text: ConfirmText]"), ZentLoadString(L"ConfirmText", L"other"));
  // The busy text carries the CODE placeholder its users fill.
  EXPECT_NE(-1, ZentLoadString(L"ET_EXCEED_BUSY").Find(L"$CODE$"));
}

TEST(TextTest, AHostTableReplacesKeysAndKeepsTheRest) {
  std::string path = ::testing::TempDir() + "/texts.txt";
  {
    // The stream is confined to this block so that it is closed, and its bytes written, before
    // LoadTable reads the file. The rows mix a byte order mark, a comment, both kinds of line
    // ending and two rows that must be ignored.
    std::ofstream out(path, std::ios::binary);
    out << "\xEF\xBB\xBF# host texts\r\n"
        << "CancelText = Abbrechen\r\n"
        << "Two=line one\\nline two\n"
        << "not a row\n"
        << "=no key\n";
  }
  ASSERT_TRUE(ZentText::LoadTable(path, L"host"));
  // Space before the equals sign does not belong to the key, but space after it stays in the
  // value; the carriage return at the end of the row is dropped.
  EXPECT_EQ(CZentStringW(L" Abbrechen"), ZentLoadString(L"CancelText", L"host"));
  // The file holds a backslash followed by n, which loading turns into a real line break.
  EXPECT_EQ(CZentStringW(L"line one\nline two"), ZentLoadString(L"Two", L"host"));
  EXPECT_FALSE(ZentText::HasText(L"not a row", L"host"));
  EXPECT_FALSE(ZentText::LoadTable(path + ".absent", L"host"));
  std::remove(path.c_str());
}

TEST(TextTest, EveryKeyTheUiNamesHasAText) {
  // This list is kept by hand: a key that is not added here is not covered by the test.
  const wchar_t* const keys[] = {
      L"ConfirmText",
      L"CancelText",
      L"IDS_MESSAGE_BOX_TITLE",
      L"SYS_MESSAGEBOX_OK",
      L"SYS_MESSAGEBOX_CANCEL",
      L"SYS_MESSAGEBOX_RETRY",
      L"SYS_MESSAGEBOX_YES",
      L"SYS_MESSAGEBOX_NO",
      L"SYS_MESSAGEBOX_ABORT",
      L"SYS_MESSAGEBOX_IGNORE",
      L"SYS_MESSAGEBOX_CONTINUE",
      L"SYS_MESSAGEBOX_HELP",
      L"LoginPanel_AccountNotExist",
      L"LoginPanel_IPC",
      L"LoginPanel_TimeOut",
      L"LoginPanel_CapslockOpen",
      L"Login_Limited",
      L"Btn_RemoveLimited",
      L"URL_RemoveLimited",
      L"Login_RememberPsw_Timeout",
      L"Login_Request_Relogin_for_Safe",
      L"Login2ndPsw_GeneralError",
      L"LoginScanText",
      L"LoginScanOKText",
      L"SAFEEDIT_LOAD_FAIL_PROMOTE",
      L"SAFEEDIT_LOAD_FAIL",
      L"ET_EXCEED_BUSY",
      L"QuitOmbrixConfirm",
      L"OpenLocalWithNoneExistDir",
      L"Shortcut_Name",
      L"Shortcut_Description",
      L"TAVLEN_URL",
      L"TAVLEN_URL_KYX",
      L"TAVLENDESK_URL",
      L"TAVLENDESK_URL_KYX",
      L"TAVLENDESK_ServiceNotify_URL",
      L"TAVLENDESK_ServiceNotify_URL_KYX",
      L"TAVLENDESK_Frozen_URL",
      L"YOMO_JUMP_URL",
      L"YOMO_JUMP_URL_KYX",
      L"URLJumpSupport",
      L"URLJumpSupport_KYX",
      L"OMBRIX_HOST",
      L"OMBRIX_UPGRADE_HOST",
      L"YOMO_DISK_HOST",
      L"YOMO_DISK_UPGRADE_HOST",
      L"DOWNLOAD_URL",
      L"DOWNLOAD_URL_NO_PORT",
      L"DOWNLOAD_REFERER",
      L"DOWNLOAD_FILE_TYPE",
      L"FILE_COPY",
      L"FILE_NCOPY",
      L"FILE_COLLISION",
      L"SyncRootPath",
      L"VurUrarRootName",
      L"IDS_YOMOSYNCTITLE",
      L"IDS_ENTERYOMOSYNC",
      L"IDS_YOMOSYNC_FOLDER_ICON_INDEX",
      L"IDS_YOMOSYNC_FOLDER_ICON_PATH",
      L"ConflictTitle",
      L"KeepConflict",
      L"KeepConflictTip",
      L"ConflictWarningTitle",
      L"ConflictWarningTip",
      L"OFN_ErrorMsgBox_Caption",
      L"OFN_ErrorMsgBox_Text_Desktop",
      L"InvalidInput",
      L"WildcardsEnsureTitle",
      L"WildcardsEnsureInfo",
      L"EnsureWildcards",
      L"CancelWildcards",
      L"FreezeContentDescribeLink",
      L"FreezeContentDescribeLink_Red",
      L"FreezedInfoDescribe2",
      L"FreezedInfoDescribe2_Red",
      L"Button_Upload",
      L"Button_Download",
      L"IDS_SYNC_COMPLETE",
      L"IDS_SYNC_ERROR",
      L"IDS_SYNC_ERROR_TRAY_TIP",
      L"IDS_SYNC_ERROR_TRAY_TIP_CONTENT",
      L"IDS_YOMOSYNC_SCANNING",
      L"IDS_YOMOSYNC_SYNCING",
      L"IDS_YOMOSYNC_SYNCCOMPLETE",
      L"IDS_YOMOSYNC_SYNCERROR",
      L"IDS_YOMOSYNC_SYNCERROR_TRAY_TIP",
      L"IDS_YOMOSYNC_SYNC_PAUSED",
      L"IDS_YOMOSYNC_SYNC_PAUSED_TRAY",
      L"IDS_SYNC_SYNCING",
      L"IDS_SYNC_INFO_FMT",
      L"TavlenLogout",
      L"IDS_SYNC_TITLE",
      L"SyncDisConnect",
      L"YomoSyncNew",
      L"TavlenDisConnect",
      L"YomoSyncQuitWhenSyncing",
      L"CloseMainWndTips",
      L"SyncTavlenAdvice",
      L"LogoutSyncTavlen",
      L"LoginSyncTavlen",
      L"QuitSyncTavlen",
      L"PauseSync",
      L"SyncImmediately",
      L"SpeedPrefix",
      L"DurationUnknow",
      L"Recycle_Colum_ValidDayTime",
      L"Recycle_Colum_ValidHourTime",
  };
  // Asks HasText because ZentLoadString would answer a missing key with its marker, which is a
  // text too.
  for (const wchar_t* key : keys) EXPECT_TRUE(ZentText::HasText(key)) << key;
}

TEST(TextTest, DamagedTableTextLoadsWhatItCanAndNeverMore) {
  const char head[] = "Bad=\xFF\xFE\x00tail\nNoEquals\n\x80\x81=x\nLong=";
  // The explicit size carries the text past the zero byte inside head and leaves out only the
  // final terminator.
  std::string damaged(head, sizeof(head) - 1);
  damaged += std::string(100000, 'y');
  damaged += "\nEscape=ends with \\";
  // The four rows are Bad, the one whose key is invalid UTF-8, Long and Escape; NoEquals is not
  // counted.
  EXPECT_EQ(4, ZentText::LoadTableText(damaged, L"damaged"));
  CZentStringW bad = ZentLoadString(L"Bad", L"damaged");
  EXPECT_EQ(CZentStringW(L"\uFFFD\uFFFD"), bad.Left(2)) << "invalid UTF-8 becomes U+FFFD";
  EXPECT_EQ(100000, ZentLoadString(L"Long", L"damaged").GetLength());
  // A lone backslash at the very end has nothing to escape and is kept as it is.
  EXPECT_EQ(CZentStringW(L"ends with \\"), ZentLoadString(L"Escape", L"damaged"));
}

TEST(TextTest, TemplatesFillEveryOccurrenceAndKeepUnknownPlaceholders) {
  struct Case {
    const wchar_t* templ;
    const wchar_t* expected;
  };
  CFmtString fmt;
  fmt.PropertyStr(L"NICKNAME", L"ann");
  // 4294967301 is 2^32 + 5, so a value cut to 32 bits would show as 5.
  fmt.PropertyDWord(L"ACCUIN", 4294967301ULL, L"%llu");
  fmt.PropertyDWord(L"WHERE", 1007, L"%lu");
  fmt.PropertyDWord(L"HEX", 255, L"%04X");
  fmt.PropertyDWord(L"BAD", 9, L"%s");  // not a number format: written as %llu
  // An inserted value is not scanned again, so a property that names another placeholder appears
  // literally and cannot cause endless expansion.
  fmt.PropertyStr(L"LOOP", L"$NICKNAME$");
  // In "5$ off $NICKNAME$" the first two dollar signs enclose " off ", which is no property. That
  // text is kept, and the second dollar sign must still be able to open $NICKNAME$.
  const Case cases[] = {
      {L"$NICKNAME$($ACCUIN$)", L"ann(4294967301)"},
      {L"$WHERE$/$WHERE$/$WHERE$", L"1007/1007/1007"},
      {L"$MISSING$ and $NICKNAME$", L"$MISSING$ and ann"},
      {L"5$ off $NICKNAME$", L"5$ off ann"},
      {L"tail $", L"tail $"},
      {L"$HEX$$BAD$", L"00FF9"},
      {L"$LOOP$", L"$NICKNAME$"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(CZentStringW(c.expected), fmt.DoFormat(c.templ)) << c.templ;

  fmt.PropertyStr(L"NICKNAME", L"bob");  // the last value wins
  EXPECT_EQ(CZentStringW(L"bob"), fmt.DoFormat(L"$NICKNAME$"));
  // A removed property counts as unknown again, so its placeholder stays in the text and does not
  // become empty.
  fmt.RemoveProperty(L"NICKNAME");
  EXPECT_EQ(CZentStringW(L"$NICKNAME$"), fmt.DoFormat(L"$NICKNAME$"));
  // "%lu", the default, writes all 64 bits here; "%u" writes the low 32.
  fmt.PropertyDWord(L"CODE", 0x1FFFFFFFFULL);
  EXPECT_EQ(CZentStringW(L"8589934591"), fmt.DoFormat(L"$CODE$"));
  // 0x1FFFFFFFF is 8589934591; its low 32 bits are all ones, which is 4294967295. Setting CODE
  // again replaces its format along with its value.
  fmt.PropertyDWord(L"CODE", 0x1FFFFFFFFULL, L"%u");
  EXPECT_EQ(CZentStringW(L"4294967295"), fmt.DoFormat(L"$CODE$"));
}

}  // namespace
