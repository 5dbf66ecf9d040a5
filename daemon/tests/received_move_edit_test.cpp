// The main job on two folders of one drive: lines a user appends to files on one side while that
// side moves them, for a folder the other side renamed with edits inside, reach the other side
// (or survive beside its own edit) and nothing of either side is lost.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 10;
// How many of B's moves the test writes into.
constexpr size_t kWrites = 4;

std::string FileName(int f) {
  return "f" + std::string(f < 10 ? "0" : "") + std::to_string(f) + ".txt";
}

class ReceivedMoveEdit : public MainJobs {
 protected:
  // 200 files in 20 folders below `dir`.
  void MakeFolder(const std::string& dir) {
    for (int d = 0; d < kFolders; ++d) {
      const std::string sub = dir + "/d" + std::to_string(d);
      ASSERT_TRUE(fs::create_directories(sub));
      for (int f = 0; f < kFilesPerFolder; ++f)
        WriteFile(sub + "/" + FileName(f), FirstContent(d, f));
    }
  }

  // Lets B's moves through one at a time while the gate stands: each move of a file waits once
  // B has checked the file, and the test appends B's user's line to it then, where it still lies
  // under its old name. Folders go through as they are. Returns the files written into, by
  // their path relative to B.
  // B that lists the drive while A's moves are still arriving sees part of them alone, a large
  // change, and asks (once or more, until the moves are all in): the test lets it go on.
  void LetBGoOn() {
    const std::string text = jobB.output->Text();
    size_t asked = 0;
    for (size_t at = text.find(" waits for an answer"); at != std::string::npos;
         at = text.find(" waits for an answer", at + 1))
      ++asked;
    if (asked > answered_ && Ctl(folderB, {"answer", "continue"}).code == 0) answered_ = asked;
  }
  size_t answered_ = 0;

  std::vector<std::string> WriteIntoBsMoves(const std::string& gate) {
    const std::string held = gate + ".held";
    std::vector<std::string> written;
    // Waits for B's next held move.
    const auto nextMove = [&] {
      const auto until = std::chrono::steady_clock::now() + kSyncBound;
      while (std::chrono::steady_clock::now() < until) {
        if (WaitForPath(held, std::chrono::seconds(1))) return true;
        LetBGoOn();
      }
      return false;
    };
    for (int turn = 0; written.size() < kWrites && turn < 4 * static_cast<int>(kWrites); ++turn) {
      if (!nextMove()) {
        ADD_FAILURE() << "B moved no file:\n" << jobB.output->Text() << "\nA's job:\n"
                      << jobA.output->Text();
        break;
      }
      std::string path = ReadFile(held);
      if (!path.empty() && path.back() == '\n') path.pop_back();
      const std::string old = folderB + "/Wr2/";
      if (path.compare(0, old.size(), old) == 0 && fs::is_regular_file(path)) {
        const std::string rel = path.substr(folderB.size() + 1);
        std::ofstream(path, std::ios::app) << LineOfB(rel);
        written.push_back(rel);
      }
      fs::remove(held);
    }
    fs::remove(gate);
    return written;
  }

  static std::string FirstContent(int d, int f) {
    return "file " + std::to_string(f) + " of " + std::to_string(d) + "\n";
  }
  static std::string LineOfB(const std::string& rel) { return "B's line in " + rel + "\n"; }
};

// A, paused, renames Wr2 to Wn2 and edits one file in each of its 20 folders, so that the folders
// move file by file; B, moving them, finds lines appended to files it has not moved yet.  Each of
// B's lines arrives on A, in the moved file or, where A's version differs, beside it; A's edits
// arrive on B; the two folders end alike.
TEST_F(ReceivedMoveEdit, LinesWrittenIntoFilesBeingMovedHereReachTheOtherSide) {
  ASSERT_NO_FATAL_FAILURE(MakeFolder(folderA + "/Wr2"));
  const std::string gate = root + "/move-gate";
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(WaitForPath(folderA + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
      << jobA.output->Text();
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderB, {"TAVLEN_TEST_MOVE_GATE=" + gate}));
  ASSERT_TRUE(Converge(folderA, folderB));

  ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
  fs::rename(folderA + "/Wr2", folderA + "/Wn2");
  for (int d = 0; d < kFolders; ++d)
    WriteFile(folderA + "/Wn2/d" + std::to_string(d) + "/" + FileName(d % kFilesPerFolder),
              "edited on A\n");
  WriteFile(gate, "");
  ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
  const std::vector<std::string> written = WriteIntoBsMoves(gate);
  ASSERT_EQ(kWrites, written.size());

  // Every line of B reaches A in the folder its file moved to.
  const auto arrived = [&] {
    LetBGoOn();
    for (const std::string& rel : written) {
      const std::string moved = "Wn2" + rel.substr(3);
      const std::string folder = fs::path(folderA + "/" + moved).parent_path().string();
      bool found = false;
      boost::system::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !found; it.increment(ec))
        found = ReadFile(it->path().string()).find(LineOfB(rel)) != std::string::npos;
      if (!found) return false;
    }
    return true;
  };
  // Polled, not waited on A's folder: a question of B changes nothing there.
  EXPECT_TRUE(PollUntil(arrived, kSyncBound))
      << "A's job:\n" << jobA.output->Text() << "\nB's job:\n" << jobB.output->Text();
  // B's lines reach A while B's sync may still be carrying the rest of A's rename: B then
  // still holds the old folder's emptied folders, which it removes next. Neither folder's tree
  // at this moment is the one both end with.
  ASSERT_TRUE(Agree(folderA, folderB, [this] { LetBGoOn(); }));

  // Nothing is lost: every file of the folder is there under the new name, with A's edit or
  // its first content, and B's lines in the files B wrote into.
  const auto tree = Tree(folderA);
  for (const auto& e : tree) EXPECT_NE(0u, e.first.rfind("Wr2", 0)) << e.first;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string rel = "Wn2/d" + std::to_string(d) + "/" + FileName(f);
      ASSERT_TRUE(tree.count(rel)) << rel;
      const std::string& got = tree.at(rel);
      if (f == d % kFilesPerFolder)
        EXPECT_EQ("edited on A\n", got) << rel;
      else
        EXPECT_EQ(0u, got.rfind(FirstContent(d, f), 0)) << rel << ": " << got;
    }
  }
}

}  // namespace
