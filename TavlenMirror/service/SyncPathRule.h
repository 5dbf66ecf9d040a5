#pragma once
// The selective-sync and ignore settings as path rules of the engine.
//
//   CFilterDirectoryX   one partly selected folder: everything strictly below it is hidden
//                       except its recorded sub-folders and their contents.
//   CMyPathRule         whether one relative path takes part: excluded folders, then partly
//                       selected folders, then (files only) the wildcard patterns.  Files a
//                       wildcard hid are remembered per side (0 local, 1 cloud).
//   CSyncPathRule       wraps a CMyPathRule as the engine client's rule and as the cloud
//                       repository's folder filter (0 not fetched, 1 middle-check folder,
//                       2 fetched), and answers which folders must be treated as locked.
//
//   auto my = std::make_shared<CMyPathRule>(excluded, partlySelected, wildcards);
//   auto rule = std::make_shared<CSyncPathRule>(my, middleChecked);
//   rule->accept(L"Docs/a.tmp", 'R', 0);      // false when "*.tmp" is a wildcard
//   rule->GetFilteredDirs(0);                 // {"Docs", middle-check folders...}
//
// Paths are relative to the sync root, '/'-separated, and compare without regard to case;
// middle-check folders compare byte for byte.  The lists never change after construction, so
// accept() runs on any thread without a lock; each side's hit set has its own mutex.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/FilePath.h"
#include "mirror_export.h"
#include "service/ServiceSeams.h"

namespace VurUrar {

class TAVLEN_MIRROR_EXPORT CFilterDirectoryX {
 public:
  CFilterDirectoryX(const std::wstring& directory, const std::vector<std::wstring>& subDirectories)
      : m_directory(directory), m_subDirectories(subDirectories) {}

  // True for a path strictly below m_directory that is neither a recorded sub-folder nor
  // below one.
  bool covers(const kalder::FilePath& path) const;

  std::wstring m_directory;
  std::vector<std::wstring> m_subDirectories;
};

class TAVLEN_MIRROR_EXPORT CMyPathRule : public kalder::AbsPathRule {
 public:
  CMyPathRule(const std::vector<std::string>& filterFolders,
              const std::vector<CFilterDirectoryX>& directoryXs,
              const std::vector<std::string>& wildcards);
  ~CMyPathRule() override;

  bool accept(const kalder::FilePath& path, int kind, int side) const override;

  void recordWildcardHit(const kalder::FilePath& path, int side) const;
  void clearWildcardHits();
  kalder::PathSet wildcardHits(int side) const;

 private:
  std::vector<std::wstring> m_filterFolders;
  std::vector<CFilterDirectoryX> m_filterDirectoryXs;
  std::vector<std::string> m_wildcards;
  struct Hits {
    mutable std::mutex lock;
    kalder::PathSet paths;
  };
  mutable Hits m_wildcardHits[2];
};

class TAVLEN_MIRROR_EXPORT CSyncPathRule : public ISyncPathRule {
 public:
  CSyncPathRule(const std::shared_ptr<CMyPathRule>& rule,
                const std::unordered_set<std::string>& middleCheckPaths);
  ~CSyncPathRule() override;

  // The engine client's rule: the wrapped rule's answer.
  bool accept(const kalder::FilePath& path, int kind, int side) const override;
  // The cloud folder filter (ServerFilter's accept): 1 for a middle-check folder, else 2 when
  // the wrapped rule accepts the path for side 1, else 0.
  int32_t AcceptCloud(const kalder::FilePath& path, int kind) override;
  void ClearWildcardHits() override { m_myRule->clearWildcardHits(); }
  // The locked folders: parents of files a wildcard hid on that side, and every non-empty
  // middle-check folder.
  kalder::PathSet GetFilteredDirs(int side) const;

  const std::shared_ptr<CMyPathRule>& MyRule() const { return m_myRule; }

 private:
  std::unordered_set<std::string> m_middleCheckPaths;
  std::shared_ptr<CMyPathRule> m_myRule;
};

// The rule the start-up installs: the partly selected folders (filterDirs) become
// CFilterDirectoryX values from the sync-path helper's records (none without a helper), the
// excluded entries (filterFiles), wildcards and middle-check folders are taken as they are.
TAVLEN_MIRROR_EXPORT std::shared_ptr<ISyncPathRule> MakeSyncPathRule(const SyncRuleInputs& inputs);

}  // namespace VurUrar
