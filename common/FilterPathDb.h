#pragma once
// The filter path databases: "DirBackup.db3" in the account's folder of the product's data
// folder ("<application data>/Zenvoro/TavlenDesk/<uin>/DirBackup.db3") keeps, per directory of
// the drive, the sub-directories the cloud-directory lister last recorded.
//
// CFilterHelperDB (the one the lister uses): table "PathTable" of (path, subPath) rows.
// CFilterPathDB: one numbered table "Table<n>" per directory and "IndexTable" mapping each
// directory key to its number.
//
// Directory keys compare exactly as stored; the empty key (the drive's root) is stored as
// g_strMainPath.  Results are 1 for success and 0 for failure.  A table whose layout cannot
// be read (another process holds the file) is left alone: only a table that is missing or
// lacks a column is rebuilt.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/BTree.h"
#include "common/Singleton.h"
#include "common/shared_export.h"

struct sqlite3;

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CFilterHelperDB : public Singleton<CFilterHelperDB>, public CBTree {
 public:
  static const std::wstring g_strMainPath;
  static const std::wstring g_strPathTable;

  CFilterHelperDB();
  ~CFilterHelperDB() override;

  int Init(uint64_t uin);
  void Uninit();

  int del(std::wstring path);
  int insert(std::wstring path, std::vector<std::wstring>& subPaths);
  // Appends the key's sub-paths; 1 when at least one was found.
  int select(std::wstring path, std::vector<std::wstring>& subPaths);
  // The key's rows replaced by the given sub-paths.
  int update(std::wstring path, std::vector<std::wstring>& subPaths);

 private:
  int EnsurePathTable();

  sqlite3* m_pDB = nullptr;
  std::recursive_mutex m_lock;
};

class TAVLEN_SHARED_EXPORT CFilterPathDB : public Singleton<CFilterPathDB>, public CBTree {
 public:
  static const std::wstring g_strMainPath;
  static const std::wstring g_strIndexTable;

  CFilterPathDB();
  ~CFilterPathDB() override;

  int Init(uint64_t uin);
  void Uninit();

  int del(std::wstring path);
  // Values come back with their single quotes doubled, as callers of this class expect.
  int insert(std::wstring path, std::vector<std::wstring>& values);
  int select(std::wstring path, std::vector<std::vector<std::wstring>>& rows);
  int update(std::wstring path, std::vector<std::wstring>& values);

 private:
  // The key's numbered table, allocating a number for a new key; empty when none could be
  // had.
  std::wstring GetTableName(const std::wstring& path);
  static std::wstring ConvertTableName(uint32_t index);
  int getIndexOfTable(const std::wstring& path, uint32_t& index);
  int selectIndex(const std::wstring& path, uint32_t& index);
  int getAvailableTableIndex(uint32_t& index);
  int insertIndexTable(const std::wstring& path, uint32_t index);
  int delIndex(const std::wstring& path);
  static void ParameterCheck(std::wstring& value);

  sqlite3* m_pDB = nullptr;
};

}  // namespace VurUrar
