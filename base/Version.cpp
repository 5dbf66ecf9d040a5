/*
 * Keeps one set of version values in globals and parses and compares dotted client versions.
 * InitVersion fills the globals that the getters read; before it runs they return an empty string
 * and zeros. Parse and the comparison work on their arguments alone.
 */
#include "base/Version.h"

// The library's own version resource.
TAVLEN_EMBED_FILE_VERSION();

namespace VurUrar {
namespace Version {

std::wstring m_strExternalMajor;
uint32_t m_nExternalMinor = 0;
uint8_t m_nInternalMajor = 0;
uint8_t m_nInternalMinor = 0;
uint32_t m_nInternalRevision = 0;
uint32_t m_nInternalBuild = 0;
uint32_t m_nIntervalDefault = 0;

// Build comes before revision here, the reverse of the declarations above; both are uint32_t, so
// swapped arguments still compile.
void InitVersion(const std::wstring& externalMajor, uint32_t externalMinor, uint8_t internalMajor,
                 uint8_t internalMinor, uint32_t internalBuild, uint32_t internalRevision,
                 uint32_t intervalDefault) {
  m_strExternalMajor = externalMajor;
  m_nExternalMinor = externalMinor;
  m_nInternalMajor = internalMajor;
  m_nInternalMinor = internalMinor;
  m_nInternalBuild = internalBuild;
  m_nInternalRevision = internalRevision;
  m_nIntervalDefault = intervalDefault;
}

std::wstring GetExternalMajor() { return m_strExternalMajor; }
uint32_t GetExternalMinor() { return m_nExternalMinor; }
uint8_t GetInternalMajor() { return m_nInternalMajor; }
uint8_t GetInternalMinor() { return m_nInternalMinor; }
uint32_t GetInternalRevision() { return m_nInternalRevision; }
uint32_t GetInternalBuild() { return m_nInternalBuild; }
uint32_t GetInternalDefault() { return m_nIntervalDefault; }

std::shared_ptr<ClientVersion> Parse(const std::wstring& text) {
  auto v = std::make_shared<ClientVersion>();
  size_t part = 0, pos = 0;
  while (true) {
    // Each round must start on a digit, which rejects empty text, "1..2" and a trailing dot as in
    // "1.2."; part == 4 rejects a fifth number.
    if (part == 4 || pos >= text.size() || text[pos] < L'0' || text[pos] > L'9') return nullptr;
    uint64_t n = 0;
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
      n = n * 10 + static_cast<uint64_t>(text[pos] - L'0');
      // Checking after each digit keeps n far below the 64-bit limit; 4294967296 is refused here.
      if (n > UINT32_MAX) return nullptr;
      ++pos;
    }
    v->parts[part++] = static_cast<uint32_t>(n);
    if (pos == text.size()) return v;
    if (text[pos] != L'.') return nullptr;
    ++pos;
  }
}

// The first differing part decides, as numbers: 1.10 is above 1.9.
bool operator>=(const ClientVersion& a, const ClientVersion& b) {
  for (int i = 0; i < 4; ++i)
    if (a.parts[i] != b.parts[i]) return a.parts[i] > b.parts[i];
  return true;
}

}  // namespace Version
}  // namespace VurUrar
