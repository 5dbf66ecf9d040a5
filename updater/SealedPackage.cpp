/*
 * Copies a package file into a memfd, seals it and keeps its signature beside it in memory. Read
 * does all of this and hands out an object only when copying and sealing succeeded; ReadAll and
 * ProcPath then give access to the fixed bytes until the destructor closes the descriptor.
 */
#include "updater/SealedPackage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace VurUrar {
namespace Update {

namespace {

// Signatures are small; a larger file is no signature of ours.
constexpr off_t kMaxSignatureBytes = 1024 * 1024;
constexpr size_t kBlock = 64 * 1024;

// write may take only part of the block, so the rest is offered again; a result of 0 counts as
// failure, or the loop could spin.
bool WriteAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string ReadSignatureFile(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, which reads as no signature.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  std::string bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSignatureBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, &bytes[got], bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // If the file shrank after fstat, say from 2000 bytes to 1500, only the 1500 read are kept.
    bytes.resize(got);
  }
  close(fd);
  return bytes;
}

}  // namespace

SealedPackage::~SealedPackage() {
  if (m_fd >= 0) close(m_fd);
}

std::unique_ptr<SealedPackage> SealedPackage::Read(const std::string& path) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return nullptr;
  struct stat st {};
  std::unique_ptr<SealedPackage> package(new SealedPackage);
  // Not close-on-exec: the installer reads it through /proc.
  package->m_fd = memfd_create("tavlen-update", MFD_ALLOW_SEALING);
  bool ok = package->m_fd >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  std::vector<unsigned char> block(kBlock);
  while (ok) {
    ssize_t n = read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(package->m_fd, block.data(), static_cast<size_t>(n));
    package->m_size += static_cast<uint64_t>(n);
  }
  close(in);
  // Sealing has to follow the last write and the mode change gives the owner read and execute, for
  // starting it by path. F_SEAL_SEAL fixes the set of seals itself.
  ok = ok && fchmod(package->m_fd, 0500) == 0 &&
       fcntl(package->m_fd, F_ADD_SEALS,
             F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
  if (!ok) return nullptr;
  package->m_signature = ReadSignatureFile(path + ".sig");
  return package;
}

std::string SealedPackage::ProcPath() const {
  // Uses the process number, as "/proc/self" would mean the opening process to anyone else.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(m_fd);
}

bool SealedPackage::ReadAll(const std::function<void(const unsigned char*, size_t)>& sink) const {
  std::vector<unsigned char> block(kBlock);
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's shared offset alone, so repeated calls each start at the first
    // byte.
    ssize_t n = pread(m_fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    sink(block.data(), static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace Update
}  // namespace VurUrar
