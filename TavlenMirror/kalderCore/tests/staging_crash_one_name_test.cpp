// A process killed at any step of a download into a free name, of a replace or of a removal of a
// local file, on a file system that keeps one name per file and neither exchanges two names nor
// refuses a taken name in a move, leaves, once the next start has settled its journal, the file's
// name holding the user's file or the download (the user's content kept wherever it changed after
// the check), no conflict copy of content the drive has, no word of a change nobody made and
// nothing else in the folder; records that name no staging file take nothing. What the user wrote
// into any file there between the kill and the start is kept whole.
#include "staging_crash_table.h"

using namespace kalder;
using staging_crash::After;

TEST(StagingCrashWithOneNamePerFile, EveryStepKilledLeavesTheNameWithTheUsersFileOrTheDownload) {
    staging_crash::runTable(kRefuseExchange | kRefuseNoReplace | kRefuseLinks, After::kNothing);
}

TEST(StagingCrashWithOneNamePerFile, WhatTheUserWroteAfterTheKillIsKeptByTheStart) {
    for (After after : {After::kAppended, After::kRewritten}) {
        SCOPED_TRACE(after == After::kAppended ? "appended to" : "rewritten in place");
        staging_crash::runTable(kRefuseExchange | kRefuseNoReplace | kRefuseLinks, after);
    }
}
