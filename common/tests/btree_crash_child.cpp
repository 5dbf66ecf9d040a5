// Helper program of the crash tests: builds a store with one committed state, then changes it
// and commits again, killing itself with SIGKILL at a chosen point of that second commit.
//
//   btree_crash_child <store path> <point> <count>
//     point: "none", "journal" (journal synced, nothing overwritten), "page" (after the
//     count-th data page written), "synced" (all data on disk, journal not yet cut),
//     "spill" (the first early write-out of a cache that overflows, before any commit).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btree_crash_rows.h"
#include "common/BTree.h"
#include "common/BTreeEngine.h"

using namespace VurUrar;

namespace {
int g_point = 0;
long g_count = 0;
long g_seen = 0;
bool g_armed = false;

void killHook(int point, uint32_t) {
  if (!g_armed || point != g_point) return;
  if (point == BT_HOOK_PAGE_WRITTEN && ++g_seen < g_count) return;
  raise(SIGKILL);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string path = argv[1], point = argv[2];
  g_count = atol(argv[3]);
  bool spill = point == "spill";
  if (point == "journal" || spill)
    g_point = BT_HOOK_JOURNAL_SYNCED;
  else if (point == "page")
    g_point = BT_HOOK_PAGE_WRITTEN;
  else if (point == "synced")
    g_point = BT_HOOK_DATA_SYNCED;
  BtSetWriteHook(killHook);

  std::wstring wpath(path.begin(), path.end());
  CBTree db;
  if (db.Open(wpath) != 0) return 3;
  if (db.CreateDomain(L"rows", crashrows::Compare, crashrows::KeyOf) != 0) return 4;
  CBtreeDomain* d = db.GetDomain(L"rows");
  for (int i = 1; i <= crashrows::kFirst; ++i) {
    std::string r = crashrows::Row(i, 1);
    int64_t id;
    if (d->Add(8, reinterpret_cast<const unsigned char*>(r.data()), int(r.size()),
               reinterpret_cast<const unsigned char*>(r.data()), &id, 0) != 0)
      return 5;
  }
  if (db.Flush() != 0) return 6;

  g_armed = true;
  crashrows::SecondState(d, spill);
  if (db.Flush() != 0) return 7;
  db.Close();
  return 0;
}
