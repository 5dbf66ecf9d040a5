#pragma once
// The shared login record "ShareLogin.ini" (section "ShareTitle": "status" 0 off, 1 a shared
// login was started with "uin", 2 never decided) in the user data folder
// "$XDG_DATA_HOME/Zenvoro/tavlendesk".  UI thread only.
//
//   CZentStringW recorded;
//   if (VurUrar::GUI::IsNeedShareLogin(firstRememberedAccount, recorded)) ...   // login panel
//   VurUrar::GUI::WriteShareLoginInfo(1, account);                             // shared login
#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

// The folder, made with its parents when missing; empty when there is no data folder or it
// cannot be made.
TAVLEN_FRONTEND_EXPORT CZentStringW GetShareLoginDir();
// Makes the folder and its parents: 1 when it exists afterwards, else 0.
TAVLEN_FRONTEND_EXPORT int CreateDirectoryPath(const CZentStringW& path);
// The status (2 when there is no record) and the recorded uin text.
TAVLEN_FRONTEND_EXPORT int ReadShareLoginInfo(CZentStringW& uin);
// Writes the record; nothing when there is no data folder.
TAVLEN_FRONTEND_EXPORT void WriteShareLoginInfo(int status, const CZentStringW& uin);
// Whether to sign in with an account signed in elsewhere at start-up; candidate is the first
// remembered account's text (empty when none).  Hands back the recorded uin.
TAVLEN_FRONTEND_EXPORT bool IsNeedShareLogin(const CZentStringW& candidate, CZentStringW& recorded);

}  // namespace GUI
}  // namespace VurUrar
