#pragma once
// The files of the sign-in stand-ins: records kept as bytes (GatewiseData.h) in 0600 files of
// the user's data folder, $XDG_DATA_HOME/Zenvoro/GatewiseView (0700).  The one place this
// folder touches the file system.
#include <string>

#include "platform/gatewise/GatewiseData.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace gatewise {

// The folder, created 0700 when missing (each missing level); empty when it cannot be made.
std::string DataFolder();
// <folder>/accounts-<group>-<service id>.dat; empty without the folder.
std::string AccountStorePath(DWORD group, DWORD serviceId);
// The record of a file; empty when it is missing, longer than kMaxRecordBytes or damaged.
CZentComPtr<IZentSSOData> LoadRecordFile(const std::string& path);
// Replaces the file whole (a 0600 temporary file, synced, renamed over it).
bool SaveRecordFile(const std::string& path, IZentSSOData* record);

}  // namespace gatewise
