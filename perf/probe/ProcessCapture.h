#pragma once
// A still image of another process for its minidump, taken over ptrace: every thread is seized
// and stopped, its registers and the top of its stack are read, the loaded files come from
// /proc/<pid>/maps, and the threads run on once the image is taken.  The target must let us
// attach (same user; under Yama's restrictions it names us or an ancestor with PR_SET_PTRACER).
#include <cstdint>
#include <string>
#include <vector>

#include "perf/probe/MinidumpFormat.h"

namespace perf {
namespace probe {

// Bounds of what one image holds.
constexpr size_t kMaxThreads = 2048;
constexpr size_t kMaxStackBytes = 256 * 1024;  // per thread, upwards from the stack pointer
constexpr size_t kRedZoneBytes = 128;          // below the stack pointer, in use by leaf code
constexpr size_t kMaxMapsBytes = 16 * 1024 * 1024;

struct ThreadCapture {
  uint32_t tid = 0;
  md::ContextAmd64 context{};
  uint64_t stackStart = 0;
  std::string stack;  // memory from stackStart upwards
};

struct Mapping {
  uint64_t start = 0, end = 0, offset = 0, inode = 0;
  std::string perms;  // "r-xp"
  std::string path;   // empty for anonymous memory
};

struct ModuleCapture {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string path;
};

struct SystemFacts {
  uint16_t processorLevel = 0;
  uint16_t processorRevision = 0;
  uint8_t processors = 0;
  uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
  std::string description;  // "Linux <release> <version> <machine>"
  uint32_t vendorId[3] = {0, 0, 0};
  uint32_t versionInformation = 0, featureInformation = 0, amdExtendedCpuFeatures = 0;
};

struct ProcessCapture {
  uint32_t pid = 0;
  std::vector<ThreadCapture> threads;
  std::vector<ModuleCapture> modules;
  SystemFacts system;
};

// Takes the image of process pid; false when no thread could be attached.
bool CaptureProcess(uint32_t pid, ProcessCapture* capture);

// The lines of a maps file; lines that do not parse are left out.
std::vector<Mapping> ParseMaps(const std::string& text);
// One module per mapped file that has executable code: from the start of its first mapping to
// the end of its last one.
std::vector<ModuleCapture> ModulesFromMaps(const std::vector<Mapping>& maps);
// The processor and the kernel of this machine.
SystemFacts ReadSystemFacts();

}  // namespace probe
}  // namespace perf
