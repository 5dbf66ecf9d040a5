#pragma once
// Block cipher of the network layer: TEA (16 iterations) over 8-byte blocks with a random
// length-hiding prefix, a zero trailer that exposes a wrong key, and chained blocks.

#include <cstdint>

#include "common/shared_export.h"

namespace OmbrixNet {

class TAVLEN_SHARED_EXPORT CCrypt {
 public:
  CCrypt();
  CCrypt(unsigned char* key, unsigned char encrypt, unsigned char decrypt);
  CCrypt(const CCrypt& other);
  CCrypt& operator=(const CCrypt& other);
  virtual ~CCrypt();

  void SetKey(unsigned char* key, int length);
  void SetArith(unsigned char encrypt, unsigned char decrypt);
  void SetUin(unsigned long uin);

  // Ciphertext length for n plaintext bytes; 0 when enciphering is disabled.
  int FindEncryptSize(int n);
  void Encrypt(const unsigned char* in, int n, unsigned char* out, int& outLength);
  // outLength: capacity of out on entry, plaintext length on success.  1 success, 0 failure.
  char Decrypt(const unsigned char* in, int length, unsigned char* out, int& outLength);

  static void Md5Hash(unsigned char* digest, const unsigned char* data, int length);

 private:
  int GetVersionM() { return 4; }
  int GetVersionS() { return 0; }
  unsigned char RandomByte();

  unsigned char m_key[16];
  unsigned char m_encrypt;
  unsigned char m_decrypt;
  uint32_t m_uin;
};

}  // namespace OmbrixNet
