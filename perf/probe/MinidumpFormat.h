#pragma once
// The minidump file layout that crash-report services read, for x86-64 processes: the header,
// the stream directory and the streams this program writes.  Every structure is packed to 4
// bytes as in the published format; offsets inside the file ("RVA") are 32-bit.
//
//   header | directory (one entry per stream) | streams and the data they point at
//
// Streams written: system info (7), thread list (3), module list (4), memory list (5, the
// thread stacks again, for readers that look memory up by address), misc info (15, the process
// id) and the hang stream, which
// has the exception stream's layout (6) with code 0: it names the hung thread and its context
// without claiming that an exception happened.
#include <cstdint>

namespace perf {
namespace md {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kMiscProcessId = 1;  // misc info flag: the process id is set

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
// CONTEXT_AMD64 with the control, integer, segment and floating-point parts.
constexpr uint32_t kContextAmd64Full = 0x0010000f;

#pragma pack(push, 4)

struct LocationDescriptor {
  uint32_t dataSize;
  uint32_t rva;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t numberOfStreams;
  uint32_t streamDirectoryRva;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint64_t flags;
};

struct Directory {
  uint32_t streamType;
  LocationDescriptor location;
};

struct MemoryDescriptor {
  uint64_t startOfMemoryRange;
  LocationDescriptor memory;
};

struct Thread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  LocationDescriptor threadContext;
};

struct FixedFileInfo {
  uint32_t signature, strucVersion, fileVersionMs, fileVersionLs, productVersionMs,
      productVersionLs;
  uint32_t fileFlagsMask, fileFlags, fileOs, fileType, fileSubtype, fileDateMs, fileDateLs;
};

struct Module {
  uint64_t baseOfImage;
  uint32_t sizeOfImage;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;  // a String
  FixedFileInfo versionInfo;
  LocationDescriptor cvRecord;
  LocationDescriptor miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};

struct SystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t numberOfProcessors;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;  // a String
  uint16_t suiteMask;
  uint16_t reserved2;
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedCpuFeatures;
};

struct Exception {
  uint32_t exceptionCode;
  uint32_t exceptionFlags;
  uint64_t exceptionRecord;
  uint64_t exceptionAddress;
  uint32_t numberParameters;
  uint32_t unusedAlignment;
  uint64_t exceptionInformation[15];
};

struct ExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  Exception exceptionRecord;
  LocationDescriptor threadContext;
};

struct MiscInfo {
  uint32_t sizeOfInfo;
  uint32_t flags1;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};

struct Uint128 {
  uint64_t low;
  uint64_t high;
};

// The x86-64 thread context.  floatSave holds the FXSAVE image.
struct ContextAmd64 {
  uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
  uint32_t eFlags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t floatSave[512];
  Uint128 vectorRegister[26];
  uint64_t vectorControl;
  uint64_t debugControl, lastBranchToRip, lastBranchFromRip, lastExceptionToRip,
      lastExceptionFromRip;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32, "header");
static_assert(sizeof(Directory) == 12, "directory entry");
static_assert(sizeof(MemoryDescriptor) == 16, "memory descriptor");
static_assert(sizeof(Thread) == 48, "thread");
static_assert(sizeof(Module) == 108, "module");
static_assert(sizeof(SystemInfo) == 56, "system info");
static_assert(sizeof(ExceptionStream) == 168, "exception stream");
static_assert(sizeof(MiscInfo) == 24, "misc info");
static_assert(sizeof(ContextAmd64) == 1232, "x86-64 context");

}  // namespace md
}  // namespace perf
