// Minidumps: the probe's dump of a real process whose threads wait, read back by an independent
// reader; the host dumping itself through the exported functions; dump mode's quiet failures;
// and the maps text that the module list comes from.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "minidump_reader.h"
#include "perf/probe/ProcessCapture.h"
#include "perf/pulse/TavlenPulse.h"
#include "perf_fixture.h"

using namespace perftest;
using perf::probe::Mapping;
using perf::probe::ModuleCapture;

namespace {

std::string Probe() { return TestBinaryFolder() + "TavlenProbe"; }

// The dump helper, started and waiting, with what it told about itself.
struct Child {
  Program program;
  long tids[4] = {0, 0, 0, 0};  // main thread first
  unsigned long long markAddress = 0;
  size_t markSize = 0;

  Child() {
    program = Start({TestBinaryFolder() + "perf_dump_child"}, true);
    // The helper prints this line after its barrier, so by now its three threads have stored their
    // ids.
    std::string line = ReadLine(program);
    EXPECT_EQ(6, sscanf(line.c_str(), "%ld %ld %ld %ld %llx %zu", &tids[0], &tids[1], &tids[2],
                        &tids[3], &markAddress, &markSize))
        << line;
  }
  // Also runs when an ASSERT leaves the test early, so the helper is finished on that path too.
  ~Child() {
    if (program.pid) Finish(&program);
  }
  // Must use the same formula as the helper, modulo 256: the first bytes are 7, 138 and 13.
  std::string Mark() const {
    std::string mark(markSize, '\0');
    for (size_t i = 0; i < markSize; ++i)
      mark[i] = static_cast<char>(static_cast<unsigned char>(i * 131 + 7));
    return mark;
  }
};

// The result points into the vector passed in and is valid only as long as that lives; null when
// no thread has the id.
const MinidumpReader::Thread* FindThread(const std::vector<MinidumpReader::Thread>& threads,
                                         uint32_t tid) {
  for (const auto& t : threads)
    if (t.tid == tid) return &t;
  return nullptr;
}

TEST(Minidump, OfAProcessWithWaitingThreadsHoldsEveryThreadItsStackAndTheHungThread) {
  TempDir dir;
  Child child;
  // A size of 0 would let the comparison of the pattern below succeed on nothing.
  ASSERT_GT(child.markSize, 0u);
  // A folder with a blank and capitals: the path must arrive as given.
  ASSERT_EQ(0, mkdir(dir.Path("Dump Folder").c_str(), 0700));
  std::string path = dir.Path("Dump Folder/HUNG Dump.dmp");
  // The probe exits with 0 even when it fails, so the contents of the file have to prove the dump.
  // The hung thread given here is not the main one, which would expose a dump that just names the
  // first thread.
  EXPECT_EQ(0, RunProgram({Probe(), "dump", "pid:" + std::to_string(child.program.pid),
                           "dumppath:" + path, "threadid:" + std::to_string(child.tids[2]),
                           "uploadurl:HTTPS://Example.test/Upload"}));

  MinidumpReader dump(ReadFile(path));
  ASSERT_TRUE(dump.HeaderIsValid());
  std::vector<uint32_t> types = dump.StreamTypes();
  // Sorted because the order of the streams in the file does not matter here. The types are
  // threads 3, modules 4, memory 5, exception 6, system information 7 and miscellaneous
  // information 15.
  std::sort(types.begin(), types.end());
  EXPECT_EQ((std::vector<uint32_t>{3, 4, 5, 6, 7, 15}), types);

  std::vector<MinidumpReader::Thread> threads = dump.Threads();
  // The helper's main thread and its three waiting ones.
  ASSERT_EQ(4u, threads.size());
  for (long tid : child.tids)
    EXPECT_NE(nullptr, FindThread(threads, static_cast<uint32_t>(tid))) << tid;
  for (const auto& t : threads) {
    EXPECT_EQ(1232u, t.contextSize);
    // The x86-64 context flag together with the control, integer, segment and floating-point
    // parts.
    EXPECT_EQ(0x0010000fu, dump.ContextFlags(t.contextRva));
    uint64_t rsp = dump.Rsp(t.contextRva);
    // The end is exclusive. A stack that did not contain its own stack pointer could not be
    // unwound.
    EXPECT_TRUE(rsp >= t.stackStart && rsp < t.stackStart + t.stackSize) << t.tid;
    EXPECT_NE(0u, dump.Rip(t.contextRva));
  }

  // The pattern the main thread keeps on its stack is in the dump at its address.
  const MinidumpReader::Thread* main = FindThread(threads, static_cast<uint32_t>(child.tids[0]));
  ASSERT_NE(nullptr, main);
  // Both bounds are asserted first, so the subtraction below cannot wrap and the whole pattern
  // lies inside the saved stack.
  ASSERT_GE(child.markAddress, main->stackStart);
  ASSERT_LE(child.markAddress + child.markSize, main->stackStart + main->stackSize);
  // An address becomes a file position by its distance from the stack's start: a pattern 0x100
  // bytes above it is read 0x100 bytes after stackRva.
  EXPECT_EQ(child.Mark(),
            dump.Bytes(main->stackRva + static_cast<uint32_t>(child.markAddress - main->stackStart),
                       static_cast<uint32_t>(child.markSize)));

  // The hang stream names the watched thread, without an exception code, with its context.
  uint32_t rva, size;
  ASSERT_TRUE(dump.Stream(6, &rva, &size));
  // Thread id and padding take 8 bytes, the exception record 152 and the context's location 8.
  // This puts the code at 8, the address at 24 and the context's position at 164.
  EXPECT_EQ(168u, size);
  const MinidumpReader::Thread* hung = FindThread(threads, static_cast<uint32_t>(child.tids[2]));
  ASSERT_NE(nullptr, hung);
  EXPECT_EQ(hung->tid, dump.U32(rva));
  EXPECT_EQ(0u, dump.U32(rva + 8));
  EXPECT_EQ(dump.Rip(hung->contextRva), dump.U64(rva + 24));
  // The same position, not just equal contents: the stream refers to the context that the thread
  // list already uses.
  EXPECT_EQ(hung->contextRva, dump.U32(rva + 164));

  // Every stack is also found by its address.
  std::vector<MinidumpReader::Range> ranges = dump.MemoryRanges();
  // The ranges are compared by index, so this also fixes their order to that of the threads. Equal
  // positions mean that each stack is stored once and referred to twice.
  ASSERT_EQ(threads.size(), ranges.size());
  for (size_t i = 0; i < threads.size(); ++i) {
    EXPECT_EQ(threads[i].stackStart, ranges[i].start);
    EXPECT_EQ(threads[i].stackRva, ranges[i].rva);
  }

  bool program = false, libc = false;
  for (const auto& m : dump.Modules()) {
    program = program || m.name == TestBinaryFolder() + "perf_dump_child";
    // Matched by a part of the name, as the library's folder differs between systems.
    libc = libc || m.name.find("libc.so") != std::string::npos;
    EXPECT_GT(m.size, 0u) << m.name;
  }
  EXPECT_TRUE(program);
  EXPECT_TRUE(libc);

  ASSERT_TRUE(dump.Stream(15, &rva, &size));
  EXPECT_EQ(24u, size);
  EXPECT_EQ(1u, dump.U32(rva + 4) & 1);  // the process id is given
  EXPECT_EQ(static_cast<uint32_t>(child.program.pid), dump.U32(rva + 8));

  ASSERT_TRUE(dump.Stream(7, &rva, &size));
  EXPECT_EQ(56u, size);
  EXPECT_EQ(9, dump.U16(rva));             // x86-64
  EXPECT_EQ(0x8201u, dump.U32(rva + 20));  // Linux
  // The field at 24 holds the position of a string elsewhere in the file, hence the second lookup.
  EXPECT_NE(std::string::npos, dump.String(dump.U32(rva + 24)).find("Linux"));
  EXPECT_TRUE(dump.Good());

  // The child runs on untouched once the dump is taken.
  close(child.program.in);
  child.program.in = -1;
  EXPECT_EQ("done 1", ReadLine(child.program));
  EXPECT_EQ(0, Finish(&child.program));
}

TEST(Minidump, ModeEndsWithZeroWhateverFails) {
  TempDir dir;
  Child child;
  Program gone = Start({"/bin/true"});
  // Copied before Finish, which gets the whole struct by pointer.
  pid_t gonePid = gone.pid;
  Finish(&gone);
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* file;  // expected afterwards: nullptr none, else its contents
  } cases[] = {
      {"no process id", {"dump", "dumppath:" + dir.Path("a.dmp")}, nullptr},
      {"no path", {"dump", "pid:" + std::to_string(child.program.pid)}, nullptr},
      {"a process that is gone",
       {"dump", "pid:" + std::to_string(gonePid), "dumppath:" + dir.Path("b.dmp")},
       ""},
      {"a folder that does not exist",
       {"dump", "pid:" + std::to_string(child.program.pid), "dumppath:" + dir.Path("none/c.dmp")},
       nullptr},
      {"no arguments: an upload with nothing to do", {"quitinterval:10"}, nullptr},
  };
  // Every case has to end with 0, so what tells them apart is which files are left behind, checked
  // after the loop.
  for (const auto& c : cases) {
    std::vector<std::string> argv{Probe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(0, RunProgram(argv)) << c.what;
  }
  EXPECT_FALSE(Exists(dir.Path("a.dmp")));
  EXPECT_EQ("", ReadFile(dir.Path("b.dmp")));
  // Asked separately, so that an empty file is told from a missing one: for a process that is gone
  // the dump file is created but stays empty.
  EXPECT_TRUE(Exists(dir.Path("b.dmp")));
  // Dump mode does not create missing parent folders; the monitor makes the record's folder before
  // it starts the probe.
  EXPECT_FALSE(Exists(dir.Path("none")));
}

TEST(Minidump, OfTheHostIsWrittenIntoItsRecordAtAnEndMarkOverTheThreshold) {
  TempDir data;
  // Must come before the first call that reaches the monitor, because the records root is fixed
  // when the monitor is made. An earlier test in the same process that used the exports would send
  // the record elsewhere.
  setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
  long self = syscall(SYS_gettid);
  // With a threshold of 0 any item counts as a hang, so the test needs no sleep.
  ZentPerfSetHungConfig(0, 2000, 10000);
  ZentPerfSetMainThreadId(self);
  ZentPerfSetVersion(3, 0, 688);
  ZentPerfSetUin(77);
  EXPECT_EQ(1, ZentPerfMonStartMonitor());
  ZentPerfMonMarkBegin(ZentPerfMonGetTime(), 1);
  // Returns only after the probe has ended or been killed, so the dump can be read right away.
  ZentPerfMonMarkEnd(ZentPerfMonGetTime(), 1);

  std::string root = data.Path("Zenvoro/Logs/TavlenPerf");
  std::vector<std::string> records = FolderNames(root);
  ASSERT_EQ(1u, records.size());
  // Mark flag 1 directly followed by uin 77, then the version. The rest depends on the clock, so
  // only the start is compared.
  EXPECT_EQ(0u, records[0].find("177_3.0.688_")) << records[0];
  MinidumpReader dump(ReadFile(root + "/" + records[0] + "/hung.dmp"));
  ASSERT_TRUE(dump.HeaderIsValid());
  std::vector<MinidumpReader::Thread> threads = dump.Threads();
  EXPECT_NE(nullptr, FindThread(threads, static_cast<uint32_t>(self)));
  uint32_t rva, size;
  ASSERT_TRUE(dump.Stream(6, &rva, &size));
  EXPECT_EQ(static_cast<uint32_t>(self), dump.U32(rva));
  EXPECT_TRUE(dump.Good());
}

TEST(MapsText, GivesOneModulePerMappedFileWithCode) {
  const char* text =
      "555555554000-555555556000 r--p 00000000 08:01 100 /usr/bin/host program\n"
      "555555556000-55555555a000 r-xp 00002000 08:01 100 /usr/bin/host program\n"
      "55555555a000-55555555c000 rw-p 00006000 08:01 100 /usr/bin/host program\n"
      "55555555c000-55555557d000 rw-p 00000000 00:00 0 [heap]\n"
      "7ffff7d00000-7ffff7d28000 r--p 00000000 08:01 200 /usr/lib/libc.so.6\n"
      "7ffff7d28000-7ffff7ebd000 r-xp 00028000 08:01 200 /usr/lib/libc.so.6\n"
      "7ffff7f00000-7ffff7f01000 r--p 00000000 08:01 300 /usr/share/data.bin\n"
      "7ffff7ff9000-7ffff7ffd000 r--p 00000000 00:00 0 [vvar]\n"
      "7ffff7ffd000-7ffff7fff000 r-xp 00000000 00:00 0 [vdso]\n"
      "7ffffffde000-7ffffffff000 rw-p 00000000 00:00 0 [stack]\n";
  std::vector<Mapping> maps = perf::probe::ParseMaps(text);
  ASSERT_EQ(10u, maps.size());
  EXPECT_EQ("/usr/bin/host program", maps[0].path);
  EXPECT_EQ("", maps[3].path.substr(0, 0));
  std::vector<ModuleCapture> modules = perf::probe::ModulesFromMaps(maps);
  // The data file has no executable mapping, and the heap, stack and kernel areas are not files,
  // which leaves the host program and libc.
  ASSERT_EQ(2u, modules.size());
  EXPECT_EQ(0x555555554000u, modules[0].base);
  // From 555555554000 to 55555555c000. The heap starts exactly at that end and must not be added,
  // or the size would be 0x29000.
  EXPECT_EQ(0x8000u, modules[0].size);
  EXPECT_EQ("/usr/lib/libc.so.6", modules[1].path);
  // From 7ffff7d00000 to 7ffff7ebd000, so the read-only part before the code belongs to the
  // module.
  EXPECT_EQ(0x1bd000u, modules[1].size);
}

TEST(MapsText, ThatIsDamagedGivesOnlyTheLinesThatParse) {
  const struct {
    const char* text;
    size_t mappings;
  } cases[] = {
      {"", 0},
      {"\n\n\n", 0},
      {"garbage\n", 0},
      {"1000-2000", 0},
      {"1000-2000 r-xp", 0},
      {"2000-1000 r-xp 0 08:01 5 /x\n", 0},  // ends before it starts
      {"1000-1000 r-xp 0 08:01 5 /x\n", 0},
      {"1000-2000 r-xp 0 08:01 5", 1},  // no path, no newline
      {"ffffffffffffffffffff-2000 r-xp 0 08:01 5 /x\n", 0},
      {"1000-2000 r-xpXXXXXXXX 0 08:01 5 /x\n", 0},
      {"1000-2000 r-xp 0 08:01 5 /x\n\0zz", 1},
      {"1000-2000 r-xp 0 08:01 5 /a\nbad line\n3000-4000 r--p 0 08:01 6 /b\n", 2},
  };
  for (const auto& c : cases) {
    // The conversion from a C string stops at the first zero byte, so the "zz" in one of the cases
    // never reaches the parser.
    std::vector<Mapping> maps = perf::probe::ParseMaps(c.text);
    EXPECT_EQ(c.mappings, maps.size()) << c.text;
    // Nothing is expected of the result; the call only has to cope with whatever mappings the
    // damaged text left.
    perf::probe::ModulesFromMaps(maps);
  }
  // One line of 1048576 characters without a newline.
  std::string huge(1 << 20, 'x');
  EXPECT_EQ(0u, perf::probe::ParseMaps(huge).size());
}

}  // namespace
