#pragma once
// Signature checks of files.  A file is signed by a detached CMS signature beside it,
// "<file>.sig" (DER), made over the file's bytes.  It is trusted when that signature verifies
// against the trust anchors: the PEM bundle file or hashed certificate folder named by
// $TAVLEN_TRUST_ANCHORS, by default the system's certificate store.

#include "base/base_export.h"

extern "C" {

// 1 when the file's signature verifies, 0 otherwise.  Writes one result line to standard output.
TAVLEN_BASE_EXPORT int CheckFileTrust(const wchar_t* file);

// subject receives the common name of the signer certificate's subject (at most capacity
// characters including the terminator; a longer name is left out).  Always 0; a file without
// signature leaves subject as it was.
TAVLEN_BASE_EXPORT int FetchSignatureInfo(const wchar_t* file, wchar_t* subject, int capacity);

}  // extern "C"
