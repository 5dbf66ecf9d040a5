#pragma once
// Names shared by the common services library: the engine's databases inside a sync folder,
// the key under which the filter databases store a drive's root, and the registry location of
// the file dialog's place bar.  The classes that use them expose them as their static members
// (CFilterHelperDB::g_strMainPath, CPathStateDB::g_strDbBaselineFileName, ...).
namespace VurUrar {
namespace SharedNames {

// Directory key stored in place of the empty key of a drive's root, in both filter databases.
inline constexpr wchar_t kFilterMainPath[] = L"B326CCD3-A0C5-44FD-B35B-9B77B2691A81";
inline constexpr wchar_t kFilterPathTable[] = L"PathTable";
inline constexpr wchar_t kFilterIndexTable[] = L"IndexTable";

// The engine's databases in a sync folder's work folder.
inline constexpr wchar_t kDbBaselineFileName[] = L"baseline.db";
inline constexpr wchar_t kDbBaselineTableName[] = L"_baseline_content_";
inline constexpr wchar_t kSyncJourFileName[] = L"syncjour.db";
inline constexpr wchar_t kSyncJourTableName[] = L"_kd_state_book_";

// Extensions of the per-account files that the database backup copies.
inline constexpr const wchar_t* kBackupExtensions[2] = {L"db", L"sc"};

// The file dialog's place-bar key.
inline constexpr wchar_t kPlacesBarKey[] =
    L"HKEY_CURRENT_"
    L"USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\comdlg32\\Placesbar";

}  // namespace SharedNames
}  // namespace VurUrar
