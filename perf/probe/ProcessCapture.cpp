/*
 * Stops the threads of another process and copies what a minidump needs. CaptureProcess reads the
 * machine's facts, lets Tracer stop the threads, reads the maps once for both modules and stacks,
 * then takes each thread's registers and stack. Tracer's destructor lets the threads run again, so
 * everything that relies on a motionless target must happen while it lives. ptrace accepts
 * requests only from the thread that attached, so one thread must carry out the whole capture.
 */
#include "perf/probe/ProcessCapture.h"

#include <cpuid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#if !defined(__x86_64__)
#error "the minidump writer reads x86-64 registers"
#endif

namespace perf {
namespace probe {

namespace {

// Attached threads and the signal each was stopped with, handed back when it is let go.
class Tracer {
 public:
  explicit Tracer(pid_t pid) : m_pid(pid) {}
  ~Tracer() {
    // The stored number is delivered as a signal on detaching; 0 delivers none.
    for (const auto& t : m_attached)
      ptrace(PTRACE_DETACH, t.first, nullptr, reinterpret_cast<void*>(t.second));
  }

  // Seizes every thread; threads started meanwhile are caught by another pass.
  void AttachAll() {
    // Threads still running can start others while the list is read, so passes repeat until one
    // finds nothing new, at most 8 times.
    const int kPasses = 8;
    for (int pass = 0; pass < kPasses; ++pass) {
      bool found = false;
      for (pid_t tid : ListThreads()) {
        if (m_attached.count(tid) || m_attached.size() >= kMaxThreads) continue;
        // Set before the attempt, so a thread that could not be attached is tried again in the
        // next pass.
        found = true;
        Attach(tid);
      }
      if (!found) return;
    }
  }

  std::vector<pid_t> Threads() const {
    std::vector<pid_t> tids;
    for (const auto& t : m_attached) tids.push_back(t.first);
    return tids;
  }

 private:
  std::vector<pid_t> ListThreads() const {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(m_pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return tids;
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      // The whole name must be a positive number, which drops "." and "..".
      long tid = strtol(e->d_name, &end, 10);
      if (tid > 0 && end && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(d);
    std::sort(tids.begin(), tids.end());
    return tids;
  }

  void Attach(pid_t tid) {
    // Seizing does not stop the thread; the interrupt does, and the wait confirms that it stands
    // still. __WALL makes waitpid accept threads created by clone as well.
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return;
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    int status = 0;
    pid_t r;
    while ((r = waitpid(tid, &status, __WALL)) < 0 && errno == EINTR) {
    }
    if (r != tid || !WIFSTOPPED(status)) return;  // gone meanwhile
    // A stop for a signal that arrived first keeps that signal for the thread.
    bool interrupt = (status >> 16) == PTRACE_EVENT_STOP;
    // Status 0x0a7f, for example, is a stop by signal 10: the bits from 16 up are 0, so 10 is kept
    // for the detach. A stop from PTRACE_INTERRUPT stores 0.
    m_attached[tid] = interrupt ? 0 : WSTOPSIG(status);
  }

  pid_t m_pid;
  // Ordered by thread id, so the captured threads come out in ascending order and the fallback in
  // BuildMinidump is the lowest id.
  std::map<pid_t, long> m_attached;
};

// Fields not set here, such as the debug registers, stay zero. fp is read only when haveFp is
// true, since it is uninitialized otherwise.
void FillContext(const user_regs_struct& r, const user_fpregs_struct& fp, bool haveFp,
                 md::ContextAmd64* c) {
  *c = md::ContextAmd64{};
  c->contextFlags = md::kContextAmd64Full;
  c->segCs = static_cast<uint16_t>(r.cs);
  c->segDs = static_cast<uint16_t>(r.ds);
  c->segEs = static_cast<uint16_t>(r.es);
  c->segFs = static_cast<uint16_t>(r.fs);
  c->segGs = static_cast<uint16_t>(r.gs);
  c->segSs = static_cast<uint16_t>(r.ss);
  c->eFlags = static_cast<uint32_t>(r.eflags);
  c->rax = r.rax, c->rcx = r.rcx, c->rdx = r.rdx, c->rbx = r.rbx;
  c->rsp = r.rsp, c->rbp = r.rbp, c->rsi = r.rsi, c->rdi = r.rdi;
  c->r8 = r.r8, c->r9 = r.r9, c->r10 = r.r10, c->r11 = r.r11;
  c->r12 = r.r12, c->r13 = r.r13, c->r14 = r.r14, c->r15 = r.r15;
  c->rip = r.rip;
  if (haveFp) {
    static_assert(sizeof(fp) == sizeof(c->floatSave), "the FXSAVE image");
    memcpy(c->floatSave, &fp, sizeof(fp));
    c->mxCsr = fp.mxcsr;
  }
}

// Reads until the end instead of asking for a size, as files under /proc report none. The result
// never exceeds limit; a failed open gives an empty text and a failed read gives what came before
// it.
std::string ReadFileBounded(const std::string& path, size_t limit) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[65536];
  while (text.size() < limit) {
    ssize_t n = read(fd, chunk, std::min(sizeof(chunk), limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, n);
  }
  close(fd);
  return text;
}

const Mapping* FindMapping(const std::vector<Mapping>& maps, uint64_t address) {
  for (const Mapping& m : maps)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

// The top of a thread's stack, from just below its stack pointer to the end of the stack's
// mapping, bounded.
void ReadStack(int mem, const std::vector<Mapping>& maps, ThreadCapture* t) {
  const Mapping* m = FindMapping(maps, t->context.rsp);
  // The stack stays empty, and the thread is still recorded with its registers.
  if (mem < 0 || !m) return;
  // Goes 128 bytes below the stack pointer and rounds down to 16: 0x1238 - 0x80 = 0x11b8 becomes
  // 0x11b0. A pointer under 128 gives 0 instead of wrapping.
  uint64_t start =
      t->context.rsp >= kRedZoneBytes ? (t->context.rsp - kRedZoneBytes) & ~uint64_t(15) : 0;
  start = std::max(start, m->start);
  // start is at most rsp, which lies below m->end, so the size is above 0.
  uint64_t end = std::min<uint64_t>(m->end, start + kMaxStackBytes);
  t->stackStart = start;
  t->stack.resize(end - start);
  size_t got = 0;
  while (got < t->stack.size()) {
    ssize_t n = pread(mem, &t->stack[got], t->stack.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  // Cut to the bytes really read, so that the zeros from the first resize are not taken for the
  // thread's memory.
  t->stack.resize(got);
}

}  // namespace

std::vector<Mapping> ParseMaps(const std::string& text) {
  std::vector<Mapping> maps;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    Mapping m;
    char perms[5] = {0};
    unsigned major = 0, minor = 0;
    int used = 0;
    // Seven fields must convert; %n is not counted and leaves in used the place where the path
    // begins. Empty or reversed ranges are dropped too.
    if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %x:%x %" SCNu64 "%n",
               &m.start, &m.end, perms, &m.offset, &major, &minor, &m.inode, &used) < 7 ||
        m.end <= m.start)
      continue;
    m.perms = perms;
    // Skips the padding before the path but keeps blanks inside it. Without a path the search
    // finds nothing and m.path stays empty.
    size_t p = line.find_first_not_of(' ', used);
    if (p != std::string::npos) m.path = line.substr(p);
    maps.push_back(m);
  }
  return maps;
}

// Joins neighbouring entries with the same path, so the input must be in address order. Entries
// 0x1000-0x2000 r--p, 0x2000-0x5000 r-xp and 0x5000-0x6000 rw-p of one file give base 0x1000 and
// size 0x5000.
std::vector<ModuleCapture> ModulesFromMaps(const std::vector<Mapping>& maps) {
  std::vector<ModuleCapture> modules;
  for (size_t i = 0; i < maps.size();) {
    const Mapping& first = maps[i];
    size_t j = i + 1;
    bool code = first.perms.find('x') != std::string::npos;
    while (j < maps.size() && !first.path.empty() && maps[j].path == first.path) {
      code = code || maps[j].perms.find('x') != std::string::npos;
      ++j;
    }
    // The inode and the leading slash leave out kernel entries such as [vdso], which is executable
    // but no file.
    if (code && first.inode != 0 && !first.path.empty() && first.path[0] == '/')
      modules.push_back(ModuleCapture{first.start, maps[j - 1].end - first.start, first.path});
    i = j;
  }
  return modules;
}

SystemFacts ReadSystemFacts() {
  SystemFacts s;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which becomes 0; 300 processors become 255, the most the field
  // holds.
  s.processors = static_cast<uint8_t>(std::min<long>(std::max<long>(cpus, 0), 255));
  utsname u;
  if (uname(&u) == 0) {
    // Parsing stops at the first mismatch: "6.1.0-13-amd64" gives 6, 1 and 0. Parts that are not
    // found stay 0.
    sscanf(u.release, "%u.%u.%u", &s.majorVersion, &s.minorVersion, &s.buildNumber);
    s.description = std::string("Linux ") + u.release + " " + u.version + " " + u.machine;
  }
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    // CPUID spreads the vendor name over EBX, EDX and ECX in this order, so the array's bytes read
    // as text.
    s.vendorId[0] = ebx, s.vendorId[1] = edx, s.vendorId[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    s.versionInformation = eax;
    s.featureInformation = edx;
    uint32_t family = (eax >> 8) & 0xf, model = (eax >> 4) & 0xf, stepping = eax & 0xf;
    // The extended fields count only for certain families. For 0x00a20f10, family 0xf + 0xa =
    // 0x19, model 1 + (2 << 4) = 0x21 and stepping 0, so the revision is 0x2100.
    if (family == 0xf) family += (eax >> 20) & 0xff;
    if (family == 0x6 || family >= 0xf) model += ((eax >> 16) & 0xf) << 4;
    s.processorLevel = static_cast<uint16_t>(family);
    s.processorRevision = static_cast<uint16_t>((model << 8) | stepping);
  }
  if (memcmp(s.vendorId, "AuthenticAMD", 12) == 0 &&
      __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
    s.amdExtendedCpuFeatures = ecx;
  return s;
}

// Threads are appended to capture, so it should come in without any.
bool CaptureProcess(uint32_t pid, ProcessCapture* capture) {
  capture->pid = pid;
  capture->system = ReadSystemFacts();
  Tracer tracer(static_cast<pid_t>(pid));
  tracer.AttachAll();
  std::vector<pid_t> tids = tracer.Threads();
  if (tids.empty()) return false;
  // The maps are read while every thread stands still, so the stacks match them.
  std::vector<Mapping> maps =
      ParseMaps(ReadFileBounded("/proc/" + std::to_string(pid) + "/maps", kMaxMapsBytes));
  capture->modules = ModulesFromMaps(maps);
  // When this fails, mem is negative and ReadStack leaves each stack empty; the registers are
  // still captured.
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  for (pid_t tid : tids) {
    user_regs_struct regs;
    user_fpregs_struct fp;
    // A thread can be killed even while stopped; it is skipped, and the capture fails only if no
    // thread is left.
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) continue;
    bool haveFp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
    ThreadCapture t;
    t.tid = static_cast<uint32_t>(tid);
    FillContext(regs, fp, haveFp, &t.context);
    ReadStack(mem, maps, &t);
    capture->threads.push_back(std::move(t));
  }
  if (mem >= 0) close(mem);
  return !capture->threads.empty();
}

}  // namespace probe
}  // namespace perf
