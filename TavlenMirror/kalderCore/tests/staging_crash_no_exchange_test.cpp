// A process killed at any step of a download into a free name, of a replace or of a removal of a
// local file, on a file system that refuses the exchange of two names but moves without replacing,
// leaves, once the next start has settled its journal, the file's name holding the user's file or
// the download (the user's content kept wherever it changed after the check), no conflict copy of
// content the drive has, no word of a change nobody made and nothing else in the folder; records
// that name no staging file take nothing.
// What the user writes between the kill and the start is in
// staging_crash_no_exchange_appended_test.cpp and staging_crash_no_exchange_rewritten_test.cpp.
#include "staging_crash_table.h"

using namespace kalder;
using staging_crash::After;

TEST(StagingCrashWithoutExchange, EveryStepKilledLeavesTheNameWithTheUsersFileOrTheDownload) {
    staging_crash::runTable(kRefuseExchange, After::kNothing);
}
