// A process killed at any step of a download into a free name, of a replace or of a removal of a
// local file, on a file system that keeps one name per file and neither exchanges two names nor
// refuses a taken name in a move, then every file that holds anything rewritten in place by the
// user (its size, other bytes, a time of its own) before the next start: each edit is kept whole by
// the start, under one name or another, in the folder or beside the recycled files, no second name
// of a file is left under a staging name, the journal is settled and nothing is left under a
// staging name. A file of its own, so that each table ends well within its time beside another test
// on two cores.
#include "staging_crash_table.h"

using namespace kalder;

TEST(StagingCrashWithOneNamePerFile, WhatTheUserRewroteAfterTheKillIsKeptByTheStart) {
    staging_crash::runTable(kRefuseExchange | kRefuseNoReplace | kRefuseLinks,
                            staging_crash::After::kRewritten);
}
