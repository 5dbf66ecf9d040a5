/*
 * Lays a process image out as a minidump in one growing byte string, then writes that string to a
 * file. The header and directory are appended first as zeroed placeholders, since the offsets they
 * hold are known only once the streams exist, and are overwritten at the end. Each stream builder
 * appends its data and returns the directory entry that points at it. The thread list must be
 * built before the memory list and the hang stream, which reuse the entries and offsets it
 * collected.
 */
#include "perf/probe/MinidumpWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "perf/probe/MinidumpFormat.h"
#include "platform/win/codepage.h"

namespace perf {
namespace probe {

namespace {

// Offsets in the file are 32-bit, so a larger image could not be addressed.
constexpr uint64_t kMaxFileBytes = UINT32_MAX;

// The file under construction; everything is appended 8-aligned and addressed by its offset.
class DumpBuffer {
 public:
  // Copies the value's raw bytes, so T must be a plain structure or integer without pointers.
  template <typename T>
  uint32_t Add(const T& value) {
    return AddBytes(&value, sizeof(value));
  }
  // The next entry of a list, directly behind the previous one (lists are packed).
  template <typename T>
  void AddEntry(const T& value) {
    // No alignment here: a gap would break the list. With the 4-byte count at offset 64, the first
    // thread entry starts at 68 and the second at 116.
    m_bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    if (m_bytes.size() > kMaxFileBytes) m_overflow = true;
  }
  uint32_t AddBytes(const void* data, size_t size) {
    // Rounds up to a multiple of 8 and fills the gap with zeros: a size of 45 becomes (45 + 7) &
    // ~7 = 48.
    m_bytes.resize((m_bytes.size() + 7) & ~size_t(7), '\0');
    uint32_t rva = static_cast<uint32_t>(m_bytes.size());
    m_bytes.append(static_cast<const char*>(data), size);
    // The flag stays set once raised. An offset cut to 32 bits may be handed out before that, but
    // BuildMinidump then discards the whole image.
    if (m_bytes.size() > kMaxFileBytes) m_overflow = true;
    return rva;
  }
  // A counted UTF-16 text: byte length, the code units, a terminating 0.
  uint32_t AddString(const std::string& utf8) {
    std::u16string text = winplat::ToUtf16(winplat::Utf8ToWide(utf8));
    text.push_back(u'\0');
    // The length counts bytes without the terminator: "ab" stores 4, followed by 6 bytes of text.
    // The returned offset is that of the length, and the size limit is checked by the Add that
    // follows in each caller.
    uint32_t length = static_cast<uint32_t>((text.size() - 1) * sizeof(char16_t));
    uint32_t rva = Add(length);
    m_bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    return rva;
  }
  // Overwrites bytes appended earlier without changing the size; rva must leave room for the whole
  // value.
  template <typename T>
  void Put(uint32_t rva, const T& value) {
    memcpy(&m_bytes[rva], &value, sizeof(value));
  }
  uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size()); }
  bool Overflow() const { return m_overflow; }
  // Moves the bytes out, so the buffer is finished after this call.
  std::string Take() { return std::move(m_bytes); }

 private:
  std::string m_bytes;
  bool m_overflow = false;
};

// Takes the offset first, although the descriptor stores the size first.
md::LocationDescriptor Span(uint32_t rva, size_t size) {
  return md::LocationDescriptor{static_cast<uint32_t>(size), rva};
}

md::Directory SystemInfoStream(DumpBuffer& out, const SystemFacts& s) {
  md::SystemInfo info{};
  info.processorArchitecture = md::kArchitectureAmd64;
  info.processorLevel = s.processorLevel;
  info.processorRevision = s.processorRevision;
  info.numberOfProcessors = s.processors;
  info.majorVersion = s.majorVersion;
  info.minorVersion = s.minorVersion;
  info.buildNumber = s.buildNumber;
  info.platformId = md::kPlatformLinux;
  memcpy(info.vendorId, s.vendorId, sizeof(info.vendorId));
  info.versionInformation = s.versionInformation;
  info.featureInformation = s.featureInformation;
  info.amdExtendedCpuFeatures = s.amdExtendedCpuFeatures;
  // The text goes in before the structure, which has to carry its offset.
  info.csdVersionRva = out.AddString(s.description);
  uint32_t rva = out.Add(info);
  return md::Directory{md::kSystemInfoStream, Span(rva, sizeof(info))};
}

// Each thread's context and stack, then the list pointing at them.
md::Directory ThreadListStream(DumpBuffer& out, const ProcessCapture& capture,
                               std::vector<md::Thread>* threads) {
  // Entries keep the order of capture.threads; HangStream uses one index for both lists. A thread
  // without a stack gets a descriptor of size 0.
  for (const ThreadCapture& t : capture.threads) {
    md::Thread entry{};
    entry.threadId = t.tid;
    entry.threadContext = Span(out.Add(t.context), sizeof(t.context));
    entry.stack.startOfMemoryRange = t.stackStart;
    entry.stack.memory = Span(out.AddBytes(t.stack.data(), t.stack.size()), t.stack.size());
    threads->push_back(entry);
  }
  uint32_t count = static_cast<uint32_t>(threads->size());
  uint32_t rva = out.Add(count);
  for (const md::Thread& entry : *threads) out.AddEntry(entry);
  // The span covers the count and the entries: two threads give 4 + 2 * 48 = 100 bytes.
  return md::Directory{md::kThreadListStream, Span(rva, out.Size() - rva)};
}

md::Directory ModuleListStream(DumpBuffer& out, const std::vector<ModuleCapture>& modules) {
  std::vector<md::Module> entries;
  for (const ModuleCapture& m : modules) {
    md::Module entry{};
    entry.baseOfImage = m.base;
    // The field has 32 bits; a larger span is capped instead of wrapping to a small size.
    entry.sizeOfImage = static_cast<uint32_t>(std::min<uint64_t>(m.size, UINT32_MAX));
    // All names are appended before the count, because text between the entries would split the
    // packed list.
    entry.moduleNameRva = out.AddString(m.path);
    entries.push_back(entry);
  }
  uint32_t count = static_cast<uint32_t>(entries.size());
  uint32_t rva = out.Add(count);
  for (const md::Module& entry : entries) out.AddEntry(entry);
  return md::Directory{md::kModuleListStream, Span(rva, out.Size() - rva)};
}

// The stacks once more, by address; the bytes are shared with the thread list.
md::Directory MemoryListStream(DumpBuffer& out, const std::vector<md::Thread>& threads) {
  // The count stands ahead of the entries, so the threads with a stack are counted first; both
  // loops must use the same condition.
  uint32_t count = 0;
  for (const md::Thread& t : threads)
    if (t.stack.memory.dataSize) ++count;
  uint32_t rva = out.Add(count);
  for (const md::Thread& t : threads)
    if (t.stack.memory.dataSize) out.AddEntry(t.stack);
  return md::Directory{md::kMemoryListStream, Span(rva, out.Size() - rva)};
}

md::Directory HangStream(DumpBuffer& out, const ProcessCapture& capture,
                         const std::vector<md::Thread>& threads, uint32_t mainThreadId) {
  // Index 0 stays when no thread has the wanted id. It is valid because BuildMinidump turns away
  // an image without threads.
  size_t hung = 0;
  for (size_t i = 0; i < threads.size(); ++i)
    if (threads[i].threadId == mainThreadId) hung = i;
  md::ExceptionStream stream{};
  stream.threadId = threads[hung].threadId;
  stream.exceptionRecord.exceptionAddress = capture.threads[hung].context.rip;
  // Points at the context already stored for the thread list, so the registers are not written
  // twice.
  stream.threadContext = threads[hung].threadContext;
  uint32_t rva = out.Add(stream);
  return md::Directory{md::kExceptionStream, Span(rva, sizeof(stream))};
}

md::Directory MiscInfoStream(DumpBuffer& out, uint32_t pid) {
  md::MiscInfo info{};
  info.sizeOfInfo = sizeof(info);
  // Only the process id is flagged as set; the time fields stay zero and unflagged.
  info.flags1 = md::kMiscProcessId;
  info.processId = pid;
  uint32_t rva = out.Add(info);
  return md::Directory{md::kMiscInfoStream, Span(rva, sizeof(info))};
}

// write may take only part of the bytes, so the loop goes on from done. An interrupted call is
// repeated; any other error, or a write of 0 bytes, ends with false and may leave a partial file.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

std::string BuildMinidump(const ProcessCapture& capture, uint32_t mainThreadId,
                          uint32_t timeStamp) {
  if (capture.threads.empty()) return std::string();
  const uint32_t kStreams = 6;
  DumpBuffer out;
  md::Header header{};
  // The header fills offsets 0 to 31, so the directory starts at 32 without padding and its 6 * 12
  // = 72 bytes end at 104, where the stream data begins.
  out.Add(header);
  md::Directory directory[kStreams] = {};
  uint32_t directoryRva = out.AddBytes(directory, sizeof(directory));
  std::vector<md::Thread> threads;
  directory[0] = SystemInfoStream(out, capture.system);
  directory[1] = ThreadListStream(out, capture, &threads);
  directory[2] = ModuleListStream(out, capture.modules);
  directory[3] = MemoryListStream(out, threads);
  directory[4] = HangStream(out, capture, threads, mainThreadId);
  directory[5] = MiscInfoStream(out, capture.pid);
  if (out.Overflow()) return std::string();
  header.signature = md::kSignature;
  header.version = md::kVersion;
  header.numberOfStreams = kStreams;
  header.streamDirectoryRva = directoryRva;
  header.timeDateStamp = timeStamp;
  out.Put(0, header);
  // The entries go back into the space reserved at directoryRva, whose size was fixed by kStreams.
  for (uint32_t i = 0; i < kStreams; ++i)
    out.Put(directoryRva + i * sizeof(md::Directory), directory[i]);
  return out.Take();
}

bool WriteMiniDump(uint32_t pid, const std::string& path, uint32_t mainThreadId) {
  if (pid == 0 || path.empty()) return false;
  // Opened before the capture, so a path that cannot be created fails without stopping the target.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ProcessCapture capture;
  bool written = false;
  if (CaptureProcess(pid, &capture)) {
    // The threads run again before the file is written: the image is in memory already.
    std::string bytes = BuildMinidump(capture, mainThreadId, static_cast<uint32_t>(time(nullptr)));
    written = !bytes.empty() && WriteAll(fd, bytes);
  }
  close(fd);
  return written;
}

}  // namespace probe
}  // namespace perf
