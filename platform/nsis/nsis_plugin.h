#pragma once
// The installer engine's plug-in interface: the string stack, the variable block and the calling
// form every exported plug-in function has.
//
//   NSIS_PLUGIN_EXPORT void DoLog(HWND outer, int string_size, NSISCHAR* variables,
//                                 nsis_stack_t** stacktop, extra_parameters* extra);
//
// Text is the engine's: UTF-16 code units (NSISCHAR), string_size units to a stack entry or a
// variable, NUL included.  A stack entry is a pointer to the next entry followed by its text;
// the engine allocates and frees entries with GlobalAlloc/GlobalFree, and so must a plug-in (an
// entry is string_size * 2 + 8 bytes on this 64-bit system: the link and the text).  The
// variable block holds the variables one after another in the engine's order: $0..$9 (0-9),
// $R0..$R9 (10-19), then the engine's own.
#include <cstddef>

#include "platform/win/message_queue.h"
#include "platform/win/win_types.h"

typedef char16_t NSISCHAR;

// The engine calls it stack_t; the C library already has a stack_t (the signal stack).

struct nsis_stack_t {
  nsis_stack_t* next;
  NSISCHAR text[1];  // string_size characters in the real allocation
};

struct extra_parameters;  // the engine's callbacks; plug-ins here ignore them

enum {
  INST_0 = 0,
  INST_R0 = 10,
  INST_R1 = 11,
  INST_R2 = 12,
  INST_CMDLINE = 20,
  INST_INSTDIR = 21,
  INST_OUTDIR = 22,
  INST_EXEDIR = 23,
  INST_LANG = 24,
  INST_COUNT = 25,
};

typedef void (*NsisPluginFunction)(HWND outer, int string_size, NSISCHAR* variables,
                                   nsis_stack_t** stacktop, extra_parameters* extra);

#define NSIS_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// Global memory as the engine uses it for stack entries (zero-filled with GMEM_ZEROINIT).
void* GlobalAlloc(UINT flags, size_t bytes);
void* GlobalFree(void* memory);

// Bytes of one stack entry of the given string size: the link and the text.
inline size_t NsisStackEntryBytes(int string_size) {
  return offsetof(nsis_stack_t, text) + static_cast<size_t>(string_size) * sizeof(NSISCHAR);
}
static_assert(sizeof(void*) == 8, "an entry is string_size * 2 + 8 bytes on 64-bit systems");
