// A process killed at any step of a download into a free name, of a replace or of a removal of a
// local file, on a file system that exchanges two names, then a line appended by the user to every
// file there before the next start: each edit is kept whole by the start, under one name or
// another, in the folder or beside the recycled files, no second name of a file is left under a
// staging name, the journal is settled and nothing is left under a staging name. A file of its own,
// so that each table ends well within its time beside another test on two cores.
#include "staging_crash_table.h"

using namespace kalder;

TEST(StagingCrashWithExchange, WhatTheUserAppendedAfterTheKillIsKeptByTheStart) {
    staging_crash::runTable(0, staging_crash::After::kAppended);
}
