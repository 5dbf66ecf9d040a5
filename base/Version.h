#pragma once
// The process-wide version record, filled once at start-up by the program.

#include <cstdint>
#include <memory>
#include <string>

#include "base/base_export.h"

namespace VurUrar {
namespace Version {

TAVLEN_BASE_EXPORT extern std::wstring m_strExternalMajor;
TAVLEN_BASE_EXPORT extern uint32_t m_nExternalMinor;
TAVLEN_BASE_EXPORT extern uint8_t m_nInternalMajor;
TAVLEN_BASE_EXPORT extern uint8_t m_nInternalMinor;
TAVLEN_BASE_EXPORT extern uint32_t m_nInternalRevision;
TAVLEN_BASE_EXPORT extern uint32_t m_nInternalBuild;
TAVLEN_BASE_EXPORT extern uint32_t m_nIntervalDefault;

TAVLEN_BASE_EXPORT void InitVersion(const std::wstring& externalMajor, uint32_t externalMinor,
                                    uint8_t internalMajor, uint8_t internalMinor,
                                    uint32_t internalBuild, uint32_t internalRevision,
                                    uint32_t intervalDefault);

TAVLEN_BASE_EXPORT std::wstring GetExternalMajor();
TAVLEN_BASE_EXPORT uint32_t GetExternalMinor();
TAVLEN_BASE_EXPORT uint8_t GetInternalMajor();
TAVLEN_BASE_EXPORT uint8_t GetInternalMinor();
TAVLEN_BASE_EXPORT uint32_t GetInternalRevision();
TAVLEN_BASE_EXPORT uint32_t GetInternalBuild();
TAVLEN_BASE_EXPORT uint32_t GetInternalDefault();

// A client version as the update check compares it: up to four dotted decimal numbers,
// missing trailing numbers counting as 0.
struct TAVLEN_BASE_EXPORT ClientVersion {
  uint32_t parts[4] = {0, 0, 0, 0};
};
// Null when the text is not one to four dotted decimal numbers.
TAVLEN_BASE_EXPORT std::shared_ptr<ClientVersion> Parse(const std::wstring& text);
TAVLEN_BASE_EXPORT bool operator>=(const ClientVersion& a, const ClientVersion& b);

}  // namespace Version
}  // namespace VurUrar

// A program's version resource: the text "major.minor.revision.build" stored in the binary
// behind a marker, read back by DiskUtil::GetTavlenResVersion.  The base library carries one;
// a program that wants its own executable to answer puts this line in one of its sources.
#define TAVLEN_VERSION_MARKER "\x01TavlenFileVersion="
#define TAVLEN_EMBED_FILE_VERSION()                                        \
  __attribute__((used)) static const char tavlen_embedded_file_version[] = \
      TAVLEN_VERSION_MARKER TAVLEN_VERSION_TEXT
