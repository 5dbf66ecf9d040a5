// Interface ids from their texts, the id text form, and the module's life count.
#include "platform/com/unknown.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "platform/com/object.h"

namespace com {

// Parses id texts into GUIDs, once for each interface id, formats ids back into one normal text,
// and keeps an atomic count for the module's life.
const GUID& GuidConstant(const char* text, GUID* storage, std::atomic<bool>* parsed) {
  if (!parsed->load(std::memory_order_acquire)) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // Another thread may have parsed the text while this one waited.
    if (!parsed->load(std::memory_order_relaxed)) {
      GUID id{};
      if (!IdFromText(text, &id)) std::fprintf(stderr, "com: ill-formed interface id %s\n", text);
      *storage = id;
      // Stored after the id with release order, so a caller whose acquire load sees true may read
      // the storage without the lock.
      parsed->store(true, std::memory_order_release);
    }
  }
  return *storage;
}

std::string IdText(const GUID& id) { return winplat::GuidToStringA(id); }

bool IdFromText(const std::string& text, GUID* id) {
  return winplat::GuidFromString(std::wstring(text.begin(), text.end()), id);
}

std::string NormalIdText(const std::string& text) {
  GUID id;
  if (!IdFromText(text, &id)) return std::string();
  return IdText(id);
}

namespace {
std::atomic<long> g_moduleCount{0};
}

void ModuleAddRef() { ++g_moduleCount; }
void ModuleRelease() { --g_moduleCount; }
long ModuleLockCount() { return g_moduleCount.load(); }

}  // namespace com
