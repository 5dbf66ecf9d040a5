#pragma once
// Paths and folders the installer checks: existence, an acceptable install folder, folder trees
// that hold the messenger program, the folder given on the command line, folder creation.
// Linux paths: absolute, '/' separated; a folder tree walk visits each folder once, however
// many links lead to it.
#include <string>
#include <vector>

namespace setup {

// "1"/"0": an existing file that is not a folder / an existing folder; a path that may not be
// looked into counts as existing.
bool IsFileExist(const std::string& path);
bool IsFolderExist(const std::string& path);
// An absolute path without \ : ? * < > " | after its first character, naming a folder or
// nothing yet, below an existing folder.
bool CheckPathValid(const std::wstring& path);
// True when a file named like one of names (ignoring case) lies anywhere in the folder tree.
bool IsAnyFileInFolderTree(const std::string& folder, const std::vector<std::wstring>& names);
bool CheckDirLegal(const std::wstring& folder);
// The folder itself when legal, else "Ririrudavu" in place of its last component.
std::wstring GetLegalDir(const std::wstring& folder);
bool FindFilterString(const std::wstring& text);
// The folder after "##path=" on the installer's command line, lower case, ending in '/'.
std::wstring PareseWardlyPath(const std::vector<std::wstring>& args);
// Creates every missing level of an absolute path; true when the folder exists afterwards.
bool CreateFolderPath(const std::string& path);

// The installer's own arguments, program first (from /proc/self/cmdline unless set).
std::vector<std::wstring> InstallerArguments();
void SetInstallerArgumentsForTesting(const std::vector<std::wstring>& args);
void SetInstallerPathForTesting(const std::string& path);

}  // namespace setup
