#pragma once
// A downloaded package read once into memory that nobody can change any more, so that the bytes
// the checks pass are the bytes the installer gets.
//
// The package goes into an anonymous memory file (memfd) that is then sealed against writes,
// growth and shrinking; no other process can rename anything over it or write into it, not even
// one of the same user that opens it through /proc.  Its signature "<package>.sig" is read in
// the same step into memory.  The installer is started through the descriptor's /proc path while
// this object lives:
//
//   std::unique_ptr<SealedPackage> package = SealedPackage::Read(downloaded);
//   if (package && VerifySealedPackage(*package, expected) == kCheckOk)
//     system->Run({package->ProcPath(), "/S"});
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace VurUrar {
namespace Update {

class SealedPackage {
 public:
  ~SealedPackage();
  SealedPackage(const SealedPackage&) = delete;
  SealedPackage& operator=(const SealedPackage&) = delete;

  // Reads the file and its "<path>.sig" (a missing or oversized signature reads as none); null
  // when the file is no regular file or cannot be read and sealed.
  static std::unique_ptr<SealedPackage> Read(const std::string& path);

  int Descriptor() const { return m_fd; }
  uint64_t Size() const { return m_size; }
  const std::string& Signature() const { return m_signature; }
  // "/proc/<this process>/fd/<descriptor>": the sealed bytes by path, for the installer and for
  // an elevated package tool (valid while this object lives).
  std::string ProcPath() const;
  // Reads from the start of the sealed bytes; false on a read error.
  bool ReadAll(const std::function<void(const unsigned char*, size_t)>& sink) const;

 private:
  SealedPackage() = default;
  int m_fd = -1;
  uint64_t m_size = 0;
  std::string m_signature;
};

}  // namespace Update
}  // namespace VurUrar
