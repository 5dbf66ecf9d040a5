/*
 * Decides which relative paths take part in a sync and which folders count as locked. A query
 * passes the excluded folders, the partly selected folders and, for files, the wildcards; a file
 * hidden by a wildcard is noted under its side. GetFilteredDirs derives the locked folders from
 * those notes, so it answers for the queries made since the last clearing of the hits. The
 * engine's queries and the cloud's go to one shared CMyPathRule, and so to the same pair of hit
 * sets.
 */
#include "service/SyncPathRule.h"

#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "service/WildcardMatch.h"

namespace VurUrar {

namespace {
const wchar_t kModule[] = L"TavlenMirror";
}  // namespace

bool CFilterDirectoryX::covers(const kalder::FilePath& path) const {
  if (path.empty()) return false;
  // Testing the parent instead of the path keeps m_directory itself visible. With directory
  // "Photos" and recorded sub-folder "Photos/2023", "Photos/a.jpg" is hidden, while "Photos" and
  // "Photos/2023/b.jpg" are not.
  const kalder::FilePath parent = path.parentString();
  if (!parent.isChildOf(kalder::FilePath(m_directory))) return false;
  for (const std::wstring& sub : m_subDirectories)
    if (path.isChildOf(kalder::FilePath(sub))) return false;
  return true;
}

CMyPathRule::CMyPathRule(const std::vector<std::string>& filterFolders,
                         const std::vector<CFilterDirectoryX>& directoryXs,
                         const std::vector<std::string>& wildcards)
    : m_filterDirectoryXs(directoryXs), m_wildcards(wildcards) {
  // Folders are widened once here because accept compares wide paths; the patterns stay UTF-8, so
  // accept converts the file name instead.
  for (const std::string& folder : filterFolders)
    m_filterFolders.push_back(DiskUtil::Utf8ToWS(folder));
}

CMyPathRule::~CMyPathRule() = default;

bool CMyPathRule::accept(const kalder::FilePath& path, int kind, int side) const {
  for (const std::wstring& folder : m_filterFolders) {
    if (path.isChildOf(kalder::FilePath(folder))) {
      TAVLOG(1, kModule, L"Path(%ls) is filtered in filterFolder(%ls)//*", path.c_str(),
             folder.c_str());
      return false;
    }
  }
  for (const CFilterDirectoryX& x : m_filterDirectoryXs) {
    if (x.covers(path)) {
      TAVLOG(1, kModule, L"Path(%ls) is filtered in m_filterDirectoryXs(%ls)", path.c_str(),
             x.m_directory.c_str());
      return false;
    }
  }
  // The wildcards come last, so a file inside an excluded folder is rejected without a hit and
  // does not lock its parent.
  if (kind != 'R' || m_wildcards.empty()) return true;
  const std::string name = DiskUtil::Utf8FromWS(path.fileName().wstring());
  for (const std::string& pattern : m_wildcards) {
    if (matchWildcard(name, pattern)) {
      recordWildcardHit(path, side);
      return false;
    }
  }
  return true;
}

void CMyPathRule::recordWildcardHit(const kalder::FilePath& path, int side) const {
  // The side indexes a two-element array, so any other value must stop here.
  if (side != 0 && side != 1) return;
  std::lock_guard<std::mutex> g(m_wildcardHits[side].lock);
  m_wildcardHits[side].paths.insert(path);
}

void CMyPathRule::clearWildcardHits() {
  for (Hits& hits : m_wildcardHits) {
    std::lock_guard<std::mutex> g(hits.lock);
    hits.paths.clear();
  }
}

kalder::PathSet CMyPathRule::wildcardHits(int side) const {
  if (side != 0 && side != 1) return kalder::PathSet();
  std::lock_guard<std::mutex> g(m_wildcardHits[side].lock);
  return m_wildcardHits[side].paths;
}

CSyncPathRule::CSyncPathRule(const std::shared_ptr<CMyPathRule>& rule,
                             const std::unordered_set<std::string>& middleCheckPaths)
    : m_middleCheckPaths(middleCheckPaths), m_myRule(rule) {}

CSyncPathRule::~CSyncPathRule() = default;

bool CSyncPathRule::accept(const kalder::FilePath& path, int kind, int side) const {
  return m_myRule->accept(path, kind, side);
}

int32_t CSyncPathRule::AcceptCloud(const kalder::FilePath& path, int kind) {
  // Looked up before the rule, so a middle-check folder gives 1 even when it is excluded.
  if (m_middleCheckPaths.count(path.toUtf8())) return 1;
  return m_myRule->accept(path, kind, 1) ? 2 : 0;
}

kalder::PathSet CSyncPathRule::GetFilteredDirs(int side) const {
  kalder::PathSet dirs;
  for (const kalder::FilePath& hit : m_myRule->wildcardHits(side)) {
    const kalder::FilePath parent = hit.parentString();
    // A top-level hit has no parent folder to lock: "a.tmp" adds nothing, "Docs/a.tmp" adds
    // "Docs".
    if (parent.empty()) continue;
    TAVLOG(1, kModule, L"Path is locked cause wildcards file(%ls)", hit.c_str());
    dirs.insert(parent);
  }
  for (const std::string& middle : m_middleCheckPaths) {
    const std::wstring wide = DiskUtil::Utf8ToWS(middle);
    if (wide.empty()) continue;
    TAVLOG(1, kModule, L"Path is locked cause middle check file(%s)", middle.c_str());
    dirs.insert(kalder::FilePath(wide));
  }
  return dirs;
}

}  // namespace VurUrar
