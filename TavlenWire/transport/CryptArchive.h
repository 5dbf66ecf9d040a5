#pragma once
// In-memory archives for packet bodies.  CMemory keeps bytes; CCryptMemory enciphers (TEA,
// common/TeaCipher.h) everything after a plain prefix when the bytes are taken out, and
// deciphers everything after the prefix when it is built from received bytes.
//
//   CCryptMemory out(58, 58, key, 16, 1, 1, 0);   // 58 clear bytes, then cipher text
//   out.Write(...); out.GetBuffer(&bytes);
//   CCryptMemory in(bytes, n, 0, 0, key, 16, 1, 1, 0);   // throws on a broken cipher text
#include <cstdint>
#include <memory>
#include <vector>

#include "common/TeaCipher.h"

namespace OmbrixNet {

class CArchiveBase {
 public:
  virtual ~CArchiveBase() = default;
  virtual bool Write(const void* data, size_t length, size_t* written) = 0;
  virtual bool Read(void* buffer, size_t capacity, size_t* read, int unused = 0) = 0;
  virtual void Clear() = 0;
  virtual size_t GetBuffer(std::vector<unsigned char>* out) = 0;
  virtual uint64_t GetSize() = 0;
  virtual std::unique_ptr<CArchiveBase> Clone() = 0;
  virtual bool Seek(int64_t offset, int origin) = 0;
};

class CMemory : public CArchiveBase {
 public:
  bool Write(const void* data, size_t length, size_t* written) override;
  bool Read(void* buffer, size_t capacity, size_t* read, int unused = 0) override;
  void Clear() override;
  size_t GetBuffer(std::vector<unsigned char>* out) override;
  uint64_t GetSize() override;
  std::unique_ptr<CArchiveBase> Clone() override;
  bool Seek(int64_t offset, int origin) override;

 protected:
  std::vector<unsigned char> content_;
  size_t position_ = 0;
};

class CCryptMemory : public CMemory {
 public:
  // For output.
  CCryptMemory(int outPrefix, int inPrefix, const unsigned char* key, int keyLength,
               unsigned char encryptMode, unsigned char decryptMode, uint32_t uin);
  // For input: deciphers the bytes after the input prefix.  Throws std::runtime_error
  // "invalid encrypt buffer!" when they do not decipher.
  CCryptMemory(const unsigned char* bytes, size_t length, int outPrefix, int inPrefix,
               const unsigned char* key, int keyLength, unsigned char encryptMode,
               unsigned char decryptMode, uint32_t uin);

  size_t GetBuffer(std::vector<unsigned char>* out) override;
  uint64_t GetSize() override;
  std::unique_ptr<CArchiveBase> Clone() override;

 private:
  CCryptMemory(const CCryptMemory& other, bool);
  void InitCipher(const unsigned char* key, int keyLength, unsigned char encryptMode,
                  unsigned char decryptMode, uint32_t uin);

  std::unique_ptr<CCrypt> cipher_;
  int outPrefix_;
  int inPrefix_;
};

}  // namespace OmbrixNet
