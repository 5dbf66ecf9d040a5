// Tavkit shared facts: icon table, data folders, object manager, client key.
#include "TavlenFrontend/helpers/TkData.h"

#include <sys/stat.h>

#include <map>
#include <string>

#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentFS.h"
#include "platform/zentcommon/ZentSys.h"

namespace Tavkit {
namespace {

// Answers questions about files and the per-user folders, and keeps two process-wide values, the
// host's object manager and the client key. The folder functions build on one another: GetDataRoot
// finds and creates the root, SubRoot appends a folder to it, and InitGlobalDataFileSystems
// registers the resulting paths under names such as "GlobalDataRoot:". When the documents folder
// cannot be found, the root is empty and SubRoot passes that empty path on. SetObjectMgr has to
// run before GetService can succeed, while FindService can still fall back on the platform core.
IObjectMgr* g_objectMgr = nullptr;

// Allocated on first use and not deleted, so the key stays usable while other statics are
// destroyed at exit.
CZentStringW& ClientKey() {
  static CZentStringW* key = new CZentStringW();
  return *key;
}

// Keys must be lower case, because GetFileIconName lowers the extension before the lookup.
// "folder" is the pseudo extension that GetFileExtension gives for directories.
const std::map<std::wstring, std::wstring>& IconTable() {
  static const std::map<std::wstring, std::wstring>* table = [] {
    auto* t = new std::map<std::wstring, std::wstring>();
    const struct {
      const wchar_t* image;
      std::initializer_list<const wchar_t*> keys;
    } rows[] = {
        {L"list_icon_pic.png",
         {L"bmp", L"gif", L"jpg", L"jpeg", L"mov", L"f3gp", L"ac3", L"asf", L"avi", L"divx",
          L"rmvb", L"png", L"ico", L"ai", L"cdr", L"eps", L"pic"}},
        {L"list_icon_doc.png", {L"doc", L"docx"}},
        {L"list_icon_xls.png", {L"xls", L"xlsx"}},
        {L"list_icon_term.png", {L"htm", L"html", L"mht"}},
        {L"list_icon_vid.png",
         {L"mkv", L"mp4", L"mpeg4", L"mpeg", L"mpg", L"ogg", L"pmp", L"rm", L"ram", L"ra", L"ts",
          L"vob", L"wav", L"wma", L"wmv", L"xvid"}},
        {L"list_icon_mp3.png", {L"mp3"}},
        {L"list_icon_pdf.png", {L"pdf"}},
        {L"list_icon_ppt.png", {L"ppt", L"pptx"}},
        {L"list_icon_psd.png", {L"psd"}},
        {L"list_icon_zip.png", {L"rar", L"zip", L"arj", L"ain", L"f7z"}},
        {L"list_icon_fla.png", {L"swf", L"flv"}},
        {L"list_icon_txt.png",
         {L"txt", L"xml", L"log", L"js", L"css", L"php", L"asp", L"aspx", L"jsp", L"vbs", L"h",
          L"hpp", L"cpp", L"c"}},
        {L"list_icon_folder.png", {L"folder"}},
    };
    for (const auto& row : rows) {
      for (const wchar_t* key : row.keys) (*t)[key] = row.image;
    }
    return t;
  }();
  return *table;
}

std::string Narrow(const CZentStringW& text) { return Util::Convert::Utf8FromWS(text.Std()).Std(); }

// stat follows symbolic links, so a link to a folder counts as a folder and a dangling link as
// missing. isFolder is written only on success, so the caller must initialise it.
bool PathExists(const CZentStringW& path, bool* isFolder = nullptr) {
  struct stat st;
  if (stat(Narrow(path).c_str(), &st) != 0) return false;
  if (isFolder) *isFolder = S_ISDIR(st.st_mode);
  return true;
}

// The search starts at index 1 to skip the leading "/": "/home/bob/x" makes "/home", "/home/bob"
// and then the whole path. Results are ignored, since mkdir simply fails on a folder that exists.
void MakeFoldersUpTo(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
}

// A folder below the data root, created one level deep when missing.
CZentStringW SubRoot(const wchar_t* relative) {
  CZentStringW root = GetDataRoot();
  // Without this test the relative part alone would be created below the working directory.
  if (root.IsEmpty()) return root;
  CZentStringW path = root + relative;
  if (!PathExists(path)) mkdir(Narrow(path).c_str(), 0700);
  return path;
}

}  // namespace

int GetFileExtension(const CZentStringW& path, CZentStringW& extension, BOOL isDirectory) {
  if (isDirectory) {
    extension = L"folder";
    return 1;
  }
  // Without a dot the caller's string is left untouched. "a.tar.gz" gives "gz", and "a." gives an
  // empty extension with result 1.
  int dot = path.ReverseFind(L'.');
  if (dot < 0) return 0;
  extension = path.Mid(dot + 1);
  return 1;
}

void GetFileIconName(const CZentStringW& path, CZentStringW& image, BOOL isDirectory) {
  CZentStringW extension;
  // The result can be ignored: without a dot the extension stays empty, which is no key of the
  // table, so the unknown icon is chosen.
  GetFileExtension(path, extension, isDirectory);
  extension.MakeLower();
  auto it = IconTable().find(extension.Std());
  image =
      it == IconTable().end() ? CZentStringW(L"list_icon_unknown.png") : CZentStringW(it->second);
}

BOOL IsDirectory(const CZentStringW& path) {
  bool folder = false;
  return PathExists(path, &folder) && folder ? TRUE : FALSE;
}

// Only a success is cached, so a call after a failure tries again. Once cached, the path is
// returned without checking that the folder still exists.
CZentStringW GetDataRoot() {
  static CZentStringW* cached = new CZentStringW();
  if (!cached->IsEmpty()) return *cached;
  CZentStringW documents;
  if (!Util::Sys::GetSpecialFolderPath(CSIDL_PERSONAL, documents, TRUE) || documents.IsEmpty()) {
    return CZentStringW();
  }
  if (documents.GetAt(documents.GetLength() - 1) != L'/') documents += L'/';
  CZentStringW root = documents + L"Zenvoro Files/";
  // The trailing "/" is cut off because MakeFoldersUpTo takes each "/" as the end of a parent
  // folder.
  if (!PathExists(root)) MakeFoldersUpTo(Narrow(root.Left(root.GetLength() - 1)));
  *cached = root;
  return root;
}

CZentStringW GetGlobalDataRoot() {
  // SubRoot makes one level only, so the parent must exist before the next line can create
  // "tavlendesk".
  SubRoot(L"All Users/");
  return SubRoot(L"All Users/tavlendesk/");
}

CZentStringW GetPublicDataRoot() { return SubRoot(L"All Users/"); }

void InitGlobalDataFileSystems() {
  CZentStringW global = GetGlobalDataRoot();
  FS::AddFileSystem(FS::kFolderFileSystem, global, L"GlobalDataRoot:", 0, 0, 1);
  FS::AddFileSystem(FS::kFolderFileSystem, GetPublicDataRoot(), L"GlobalDataPublic:", 0, 0, 1);
  FS::AddFileSystem(FS::kSingleFileSystem, global + L"Registry.db", L"GlobalDataRegistry:", 0, 1,
                    1);
  FS::AddFileSystem(FS::kFolderFileSystem, global + L"Misc", L"GlobalDataMisc:", 0, 1, 1);
  CZentComPtr<IZentFileSystemAlias> alias;
  if (SUCCEEDED(Util::Core::GetService(__uuidof(IZentFileSystemAlias), &alias)) && alias) {
    alias->MapName(L"GlobalDataRegistry:", L"GlobalDataPubRegistry:");
  }
}

void SetObjectMgr(IObjectMgr* manager) { g_objectMgr = manager; }

HRESULT GetService(REFGUID id, void** service) {
  if (!g_objectMgr) return E_FAIL;
  return g_objectMgr->GetService(id, service);
}

HRESULT FindService(REFGUID id, void** service) {
  if (!service) return E_POINTER;
  *service = nullptr;
  // A success code with a null pointer counts as not found. Clearing the pointer beforehand makes
  // this test work even when no manager is set.
  if (SUCCEEDED(GetService(id, service)) && *service) return S_OK;
  return Util::Core::GetService(id, id, service);
}

// The reference is to the one shared string, so a holder sees a later SetClientKey; copy it to
// keep the old key.
const CZentStringW& GetClientKey() { return ClientKey(); }

void SetClientKey(const CZentStringW& key) { ClientKey() = key; }

}  // namespace Tavkit
