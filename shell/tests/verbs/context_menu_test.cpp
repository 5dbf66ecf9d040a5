// The context-menu command: which command a selection gets, the verb and help texts, the share
// message on the daemon's socket, and the copy into the sync folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/registry.h"
#include "platform/win/process.h"
#include "platform/win/shared_memory.h"
#include "shell/include/ShellFileList.h"
#include "shell/tests/overlay/state_db_env.h"
#include "shell/verbs/TavContextMenu.h"
#include "shell/verbs/VerbsOs.h"

extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();

using namespace VurUrar::ShellExt;
using shelltest::Touch;
using shelltest::Wide;

namespace {

class ContextMenu : public testing::Test {
 protected:
  // Sets up the two things the menu needs before it offers a command: a running client and a
  // published sync folder.
  void SetUp() override {
    sync = home.root + "/Tavlen Box";
    std::filesystem::create_directories(sync + "/folder");
    Touch(sync + "/a.txt");
    Touch(sync + "/b.txt");
    Touch(home.root + "/out.txt");
    // The client: a program whose image name holds "tavlen".
    const std::string client = home.root + "/tavlen";
    std::filesystem::copy_file("/bin/sleep", client);
    // The argument is the sleep time in seconds, so a client left behind by a crashed test ends by
    // itself.
    clientProcess = winplat::SpawnProcess({client, "120"});
    ASSERT_TRUE(clientProcess);
    // The spawn returns before the child has run its new image; until then the child still
    // bears the test's own image name, and the menu would not see a running client.
    const std::string exe = "/proc/" + std::to_string(GetProcessId(clientProcess)) + "/exe";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading the link can fail while the child is starting or after it has gone; with the error
    // code that yields an empty path and not an exception.
    std::error_code ec;
    while (std::filesystem::read_symlink(exe, ec) != std::filesystem::path(client) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    // The loop also ends when the ten seconds are over, so the condition is tested once more to
    // tell success from a timeout.
    ASSERT_EQ(std::filesystem::path(client), std::filesystem::read_symlink(exe, ec));
    PublishSyncFolder(Wide(sync));
  }
  void TearDown() override {
    if (block) CloseHandle(block);
    TerminateProcess(clientProcess, 0);
    // The client's image lies in the temporary home, which is removed after TearDown when the
    // fixture is destroyed, so the process should have ended by then.
    WaitForSingleObject(clientProcess, 5000);
    CloseHandle(clientProcess);
  }
  // The configuration centre's block: 520 bytes, the folder as UTF-16LE, zero-filled.
  void PublishSyncFolder(const std::wstring& folder) {
    // The mapping is created once and its handle kept until TearDown, since a named block lasts
    // only while something holds it. A later call rewrites the same block.
    if (!block)
      block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 520,
                                 L"{03B5D1B4-221F-4c12-998A-696B54235B20}");
    ASSERT_TRUE(block);
    void* view = MapViewOfFile(block, FILE_MAP_WRITE, 0, 0, 520);
    ASSERT_TRUE(view);
    // Clears the old text first, so a shorter folder does not keep the tail of a longer one.
    std::memset(view, 0, 520);
    const std::string bytes = winplat::ToUtf16LEBytes(folder);
    // 518 bytes are 259 UTF-16 units; the last two bytes of the 520 stay zero as the terminator.
    std::memcpy(view, bytes.data(), std::min<size_t>(bytes.size(), 518));
    UnmapViewOfFile(view);
  }
  // Initialises a menu object with the selection and queries it at position 3, ids from 100.
  HRESULT Query(CTavContextMenu& menu, const std::vector<std::string>& selection, ShellMenu* items,
                UINT flags = CMF_NORMAL) {
    std::vector<std::wstring> paths;
    for (const auto& p : selection) paths.push_back(Wide(p));
    CShellFileList* data = new CShellFileList(paths);
    EXPECT_EQ(menu.Initialize(nullptr, data, nullptr), S_OK);
    // Gives up the test's own reference. The menu took one in Initialize and keeps the list alive
    // until it is initialised again or destroyed.
    data->Release();
    // Three items already in the menu make position 3 its end, so whatever the query adds shows up
    // from index 3 on.
    for (int i = 0; i < 3; ++i) items->items.push_back(ShellMenuItem{false, UINT(10 + i), L"x"});
    return menu.QueryContextMenu(items, 3, 100, 200, flags);
  }

  shelltest::TempHome home;
  std::string sync;
  HANDLE clientProcess = nullptr;
  HANDLE block = nullptr;
};

// The same selection gets the save command in a normal query, so it is the flag alone that keeps
// the menu at three items.
TEST_F(ContextMenu, DefaultOnlyQueryAddsNothing) {
  CTavContextMenu menu;
  ShellMenu items;
  EXPECT_EQ(Query(menu, {home.root + "/out.txt"}, &items, CMF_DEFAULTONLY), 0);
  EXPECT_EQ(items.items.size(), 3u);
}

TEST_F(ContextMenu, SelectionChoosesTheCommand) {
  // Since sync is an absolute path, this gives a path of the form "<root>/elsewhere<root>/Tavlen
  // Box". It contains the sync folder's text but does not begin with it, so a plain substring
  // search would take it for the inside.
  const std::string other = home.root + "/elsewhere" + sync;  // holds the folder's text
  Touch(other + "/c.txt");
  const struct {
    std::vector<std::string> selection;
    UINT code;  // highest offset + 1, 0 for nothing
  } cases[] = {
      {{home.root + "/out.txt"}, 2},
      {{sync + "/a.txt", home.root + "/out.txt"}, 2},
      {{sync}, 2},                  // the sync folder itself counts as outside
      {{other + "/c.txt"}, 2},      // the folder's text inside another path
      {{sync + "/../out.txt"}, 2},  // climbs out of the folder
      {{sync + "/a.txt"}, 3},
      {{sync + "/folder"}, 0},
      {{sync + "/a.txt", sync + "/b.txt"}, 0},
  };
  for (const auto& c : cases) {
    // A new object for each case, so no file offered earlier carries over.
    CTavContextMenu menu;
    ShellMenu items;
    EXPECT_EQ(HRESULT_CODE_OF(Query(menu, c.selection, &items)), c.code) << c.selection[0];
    if (c.code == 0) {
      EXPECT_EQ(items.items.size(), 3u);
      continue;
    }
    ASSERT_EQ(items.items.size(), 5u);
    EXPECT_TRUE(items.items[3].separator);
    // The result is the highest offset plus one, so the id is one less above the first id: code 3
    // gives 102 for sharing and code 2 gives 101 for saving.
    EXPECT_EQ(items.items[4].id, 100 + c.code - 1);
    EXPECT_EQ(items.items[4].text, c.code == 3 ? kTextShare : kTextSave);
  }
}

TEST_F(ContextMenu, SyncFolderMatchesWithOrWithoutTrailingSlashInAnyCase) {
  // Both spellings must lead to the same folder text with a single slash at its end. The block is
  // rewritten between the rounds, so each query has to read it afresh.
  for (const std::wstring& folder : {Wide(sync) + L"/", Wide(sync)}) {
    PublishSyncFolder(folder);
    CTavContextMenu menu;
    ShellMenu items;
    EXPECT_EQ(Query(menu, {sync + "/a.txt"}, &items), 3);
  }
}

TEST_F(ContextMenu, SharedBlockWithoutTerminatorGivesItsFirst259Characters) {
  void* view = MapViewOfFile(block, FILE_MAP_WRITE, 0, 0, 520);
  ASSERT_TRUE(view);
  // The block holds 260 units, but the last one is reserved for a terminator, so 259 characters
  // are expected.
  std::memset(view, 'A', 520);  // U+4141 throughout, no zero unit
  UnmapViewOfFile(view);
  EXPECT_EQ(ReadSyncFolder(), std::wstring(259, L'\u4141'));
  PublishSyncFolder(L"");
  EXPECT_EQ(ReadSyncFolder(), L"");
  CTavContextMenu menu;
  ShellMenu items;
  // This selection gets the save command when a folder is published, so the empty block is what
  // holds it back.
  EXPECT_EQ(Query(menu, {home.root + "/out.txt"}, &items), 0) << "no sync folder, no command";
}

TEST_F(ContextMenu, VerbAndHelpTexts) {
  CTavContextMenu menu;
  char narrow[64];
  wchar_t wide[64];
  // The two commands share one verb and one help text, so both offsets go through the same checks.
  for (UINT offset : {1u, 2u}) {
    ASSERT_EQ(menu.GetCommandString(offset, GCS_VERBA, nullptr, narrow, 64), S_OK);
    EXPECT_STREQ(narrow, "Stat.");
    // The interface passes wide text through a char pointer, but the size counts characters: 64
    // here, not the size of the array in bytes.
    ASSERT_EQ(menu.GetCommandString(offset, GCS_VERBW, nullptr, reinterpret_cast<char*>(wide), 64),
              S_OK);
    EXPECT_STREQ(wide, L"Stat.");
    ASSERT_EQ(
        menu.GetCommandString(offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<char*>(wide), 64),
        S_OK);
    EXPECT_STREQ(wide, kTextHelp);
    ASSERT_EQ(menu.GetCommandString(offset, GCS_HELPTEXTA, nullptr, narrow, 64), S_OK);
    // The narrow help text is expected as UTF-8, where each non-ASCII character takes more than
    // one byte.
    EXPECT_EQ(narrow, winplat::WideToUtf8(kTextHelp));
  }
  EXPECT_EQ(menu.GetCommandString(3, GCS_VERBA, nullptr, narrow, 64), E_INVALIDARG);

  // A verb given by name matches in any case. InvokeCommand then reports S_OK without sharing or
  // copying anything.
  CMINVOKECOMMANDINFO info{sizeof(info), 0, nullptr, "stat.", nullptr, nullptr, 0};
  EXPECT_EQ(menu.InvokeCommand(&info), S_OK);
  info.lpVerb = "open";
  EXPECT_EQ(menu.InvokeCommand(&info), E_FAIL);
  // The narrow verb stays null, which by itself would read as offset 0 and fail. S_OK therefore
  // proves that the wide verb was used.
  CMINVOKECOMMANDINFOEX ex{};
  ex.cbSize = sizeof(ex);
  ex.fMask = CMIC_MASK_UNICODE;
  ex.lpVerbW = L"STAT.";
  EXPECT_EQ(menu.InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&ex)), S_OK);
  // A small number in place of a pointer means a command offset; 7 belongs to no command.
  info.lpVerb = MAKEINTRESOURCEA(7);
  EXPECT_EQ(menu.InvokeCommand(&info), E_FAIL);
}

// A share socket as the daemon serves it: SOCK_SEQPACKET, one message per connection.
class ShareListener {
 public:
  // This socket type keeps message boundaries, so one recv returns exactly one request. The
  // constructor cannot use a fatal assertion, so it records the outcome in ok for the test to
  // check.
  explicit ShareListener(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed and the last byte is left alone, so the path stays terminated even
    // when it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 4) == 0;
  }
  ~ShareListener() { close(fd); }
  // Blocks until a sender has connected, so in a test with one thread it may be called only after
  // the request was sent. A failed or empty read gives an empty string.
  std::string Receive() {
    int peer = accept(fd, nullptr, nullptr);
    char buffer[1024];
    ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
    close(peer);
    return n > 0 ? std::string(buffer, n) : std::string();
  }
  int fd;
  bool ok;
};

TEST_F(ContextMenu, ShareSendsThePathAsUtf16WithoutTerminator) {
  // Must listen before the command is invoked. The connection and its message then wait in the
  // socket's queue until Receive accepts them, so no second thread is needed.
  ShareListener listener(ShareSocketPath());
  ASSERT_TRUE(listener.ok);
  CTavContextMenu menu;
  ShellMenu items;
  const std::string file = sync + "/a.txt";
  ASSERT_EQ(Query(menu, {file}, &items), 3);
  // The host passes the offset from the first id, 2 for sharing, and not the menu id 102.
  CMINVOKECOMMANDINFO info{sizeof(info), 0, nullptr, MAKEINTRESOURCEA(2), nullptr, nullptr, 0};
  EXPECT_EQ(menu.InvokeCommand(&info), S_OK);
  const std::string message = listener.Receive();
  // The path is plain ASCII, so each character takes two bytes; a terminator would add two more.
  EXPECT_EQ(message.size(), 2 * file.size());
  EXPECT_EQ(message, winplat::ToUtf16LEBytes(Wide(file)));
}

TEST_F(ContextMenu, ShareWithoutAnOfferedFileSendsNothing) {
  CTavContextMenu menu;
  // The offset alone is valid here. What is lacking is a current file, which only a query on a
  // single item inside the sync folder sets.
  CMINVOKECOMMANDINFO info{sizeof(info), 0, nullptr, MAKEINTRESOURCEA(2), nullptr, nullptr, 0};
  EXPECT_EQ(menu.InvokeCommand(&info), E_FAIL) << "no menu was queried";
  // No listener: the request is dropped within the wait, unreported.
  EXPECT_FALSE(SendShareRequest(ShareSocketPath(), L"/x", 1000));
}

TEST_F(ContextMenu, CopyPutsFilesAndFolderTreesIntoTheSyncFolder) {
  const std::string src = home.root + "/src";
  Touch(src + "/tree/deep/x.txt");
  Touch(src + "/one.txt");
  const auto copies = CopyInto(Wide(sync), {Wide(src + "/one.txt"), Wide(src + "/tree")});
  // There is one entry per source, so the tree counts once however many files it holds.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(std::filesystem::is_regular_file(sync + "/one.txt"));
  EXPECT_TRUE(std::filesystem::is_regular_file(sync + "/tree/deep/x.txt"));
  EXPECT_TRUE(CopyInto(Wide(sync), {Wide(sync)}).empty()) << "never into itself";
}

// A name that is taken is never replaced without asking; with no one to ask both are kept.
TEST_F(ContextMenu, ACopyOntoATakenNameAsksAndKeepsBothWithoutAnAnswer) {
  const std::string src = home.root + "/src";
  auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  write(src + "/a.txt", "new");
  write(src + "/box/b.txt", "new b");
  write(src + "/box/c.txt", "new c");
  // Each row gives the state after copying "a.txt" and the folder "box" onto taken names. Keeping
  // both leaves the old ones and adds "a (2).txt" and "box (2)", skipping changes nothing, and
  // replacing overwrites without adding a name.
  const struct {
    const char* what;
    std::function<Clash(const std::wstring&, bool)> ask;
    const char* a;  // sync/a.txt afterwards
    bool aCopy;     // sync/a (2).txt holds the new one
    const char* b;  // sync/box/b.txt afterwards
    bool boxCopy;   // sync/box (2) holds the new folder
  } cases[] = {
      {"no one to ask", nullptr, "old", true, "old b", true},
      {"keep both", [](const std::wstring&, bool) { return Clash::kKeepBoth; }, "old", true, "old b", true},
      {"skip", [](const std::wstring&, bool) { return Clash::kSkip; }, "old", false, "old b", false},
      {"replace", [](const std::wstring&, bool) { return Clash::kReplace; }, "new", false, "new b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left numbered copies or replaced texts, so the folder is rebuilt
    // from nothing each time.
    std::filesystem::remove_all(sync);
    write(sync + "/a.txt", "old");
    write(sync + "/box/b.txt", "old b");
    std::vector<std::wstring> asked;
    // Stays empty when the case has no one to ask. Wrapping an empty function in the lambda would
    // make it look callable and then throw when called.
    ClashQuestion ask;
    if (c.ask) ask = [&](const std::wstring& p, bool folder) {
      asked.push_back(p);
      return c.ask(p, folder);
    };
    CopyInto(Wide(sync), {Wide(src + "/a.txt"), Wide(src + "/box")}, ask);
    EXPECT_EQ(c.a, read(sync + "/a.txt"));
    EXPECT_EQ(c.aCopy, std::filesystem::exists(sync + "/a (2).txt"));
    EXPECT_EQ(c.b, read(sync + "/box/b.txt"));
    // "c.txt" exists only in the source, so finding it here shows that the new tree went under the
    // numbered name.
    EXPECT_EQ(c.boxCopy, std::filesystem::exists(sync + "/box (2)/c.txt"));
    if (c.ask) {
      EXPECT_FALSE(asked.empty());
    }
  }
}

// The host's answers, as the file manager's module hands them over by the exported entry.
TEST(ContextMenuClash, TheHostsAnswersBecomeTheCopysAction) {
  EXPECT_EQ(Clash::kReplace, ClashFromAnswer(kTavlenClashReplace));
  EXPECT_EQ(Clash::kKeepBoth, ClashFromAnswer(kTavlenClashKeepBoth));
  EXPECT_EQ(Clash::kSkip, ClashFromAnswer(kTavlenClashSkip));
  // Numbers outside the known answers fall back to keeping both, the choice that loses neither
  // file.
  for (int unknown : {-1, 3, 99}) EXPECT_EQ(Clash::kKeepBoth, ClashFromAnswer(unknown));
}

std::wstring DefaultOf(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return L"<none>";
  wchar_t text[300] = {0};
  // Keeps the last character of the zeroed buffer out of reach, so the text is always terminated.
  DWORD size = sizeof(text) - sizeof(wchar_t), type = 0;
  RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return text;
}

TEST(ContextMenuRegistration, HandlerKeysForFilesAndFoldersNameTheClass) {
  shelltest::TempHome home;
  // The empty wide literal joins with the narrow one of the macro, and the whole becomes a wide
  // string.
  const std::wstring clsid = L"" TAVLEN_CLSID_CONTEXT_MENU;
  ASSERT_EQ(DllRegisterServer(), S_OK);
  // The "*" key applies to files of every type and "Directory" to folders, so the handler needs an
  // entry under both.
  EXPECT_EQ(DefaultOf(L"*\\ShellEx\\ContextMenuHandlers\\TavlenVerbs"), clsid);
  EXPECT_EQ(DefaultOf(L"Directory\\ShellEx\\ContextMenuHandlers\\TavlenVerbs"), clsid);
  EXPECT_EQ(DefaultOf(L"TavlenVerbs.TavContextMenu\\CurVer"), L"TavlenVerbs.TavContextMenu.1");
  EXPECT_EQ(DefaultOf(L"CLSID\\" + clsid + L"\\ProgID"), L"TavlenVerbs.TavContextMenu.1");
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(DefaultOf(L"*\\ShellEx\\ContextMenuHandlers\\TavlenVerbs"), L"<none>");
  EXPECT_EQ(DefaultOf(L"CLSID\\" + clsid), L"<none>");
  EXPECT_EQ(DefaultOf(L"*\\ShellEx\\ContextMenuHandlers"), L"") << "parents stay";
}

}  // namespace
