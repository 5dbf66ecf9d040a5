// Files a start set aside (written into a file the sync was writing when an earlier daemon was
// cut short, so that it cannot tell them from someone's write) are said by the job that starts
// with the folder, once, with where they are kept, how many and how large, and by `tavlenctl
// status` while they are kept.
#include <gtest/gtest.h>

#include "kalderCore/tests/staging_journal_record.h"
#include "main_jobs.h"

using namespace daemon_test;

namespace {

class KeptFiles : public MainJobs {};

}  // namespace

TEST_F(KeptFiles, AJobWhoseStartSetFilesAsideSaysWhereAndHowMuchAndStatusSaysItWhileTheyAreKept) {
  const std::string work = folderA + "/.kalder/10001";
  const std::string kept = work + "/recycle/unfinished";
  fs::create_directories(work);
  // The earlier daemon was about to write a download there when it was killed; someone wrote
  // into it since.
  WriteFile(folderA + "/film.mkv.kdcopy-Ab12Cd", std::string(3 << 20, 'f'));
  WriteFile(work + "/local_library_10001.db.staging",
            journalRecord('D', "film.mkv.kdcopy-Ab12Cd", "film.mkv"));
  WriteFile(folderA + "/plain.txt", "synced");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  const std::string line = "1 file (3.0 MiB) is kept aside in " + kept + ": ";
  ASSERT_TRUE(jobA.output->WaitForTimes(line, 1)) << jobA.output->Text();
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
  EXPECT_EQ(3u << 20, fs::file_size(kept + "/film.mkv.unfinished-Ab12Cd"));
  EXPECT_EQ(1u, ProcessOutput::Occurrences(jobA.output->Text(), line)) << jobA.output->Text();

  CtlResult status = Ctl(folderA, {"status"});
  EXPECT_EQ(0, status.code) << status.out;
  EXPECT_NE(std::string::npos, status.out.find("\n" + line)) << status.out;

  // Taken away by hand: the end of the next sync (a file written) counts them again, and
  // status says nothing of them.
  fs::remove(kept + "/film.mkv.unfinished-Ab12Cd");
  const size_t ends = ProcessOutput::Occurrences(jobA.output->Text(), " ended: ");
  WriteFile(folderA + "/later.txt", "a change to sync");
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", ends + 1)) << jobA.output->Text();
  status = Ctl(folderA, {"status"});
  EXPECT_EQ(std::string::npos, status.out.find("kept aside")) << status.out;
}
