// Archives; see CryptArchive.h.
#include "TavlenWire/transport/CryptArchive.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace OmbrixNet {

namespace {
// Keeps a packet body as plain bytes in one growing vector with a read position, and applies the
// cipher only at the edges. Writes append to the vector, and reads move the position through it.
// The enciphering variant turns received bytes into plain ones in its input constructor and
// produces cipher text anew on each GetBuffer call, so the stored content stays plain in between.
// Both directions can leave a clear prefix, whose length is set separately for input and output.
constexpr int kKeySize = 16;
}

// Always appends at the end, wherever the read position stands. A zero length never touches the
// data pointer, and the written count is optional.
bool CMemory::Write(const void* data, size_t length, size_t* written) {
  if (length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    content_.insert(content_.end(), p, p + length);
  }
  if (written) *written = length;
  return true;
}

// Returns what is left when less than the capacity remains: with 10 bytes stored and position 8, a
// request for 4 yields 2. At the end it returns false and leaves the read count untouched.
bool CMemory::Read(void* buffer, size_t capacity, size_t* read, int) {
  if (position_ >= content_.size()) return false;
  const size_t n = std::min(capacity, content_.size() - position_);
  if (n) std::memcpy(buffer, content_.data() + position_, n);
  position_ += n;
  if (read) *read = n;
  return true;
}

void CMemory::Clear() {
  content_.clear();
  position_ = 0;
}

// Replaces the output with the whole content, including bytes already read.
size_t CMemory::GetBuffer(std::vector<unsigned char>* out) {
  *out = content_;
  return out->size();
}

uint64_t CMemory::GetSize() { return content_.size(); }

std::unique_ptr<CArchiveBase> CMemory::Clone() {
  auto copy = std::make_unique<CMemory>();
  copy->content_ = content_;
  copy->position_ = position_;
  return copy;
}

// Origin 0 counts from the start, 1 from the current position and 2 from the end. In a CMemory of
// 10 bytes, origin 0 accepts 0 to 9, while origin 2 with offset 0 gives 10, where the next Read
// returns false. A refused seek leaves the position as it was.
bool CMemory::Seek(int64_t offset, int origin) {
  const int64_t size = static_cast<int64_t>(GetSize());
  int64_t target;
  switch (origin) {
    case 0:
      if (offset < 0 || offset >= size) return false;
      target = offset;
      break;
    case 1:
      target = static_cast<int64_t>(position_) + offset;
      if (target < 0 || target >= size) return false;
      break;
    case 2:
      if (offset > 0 || size + offset < 0) return false;
      target = size + offset;
      break;
    default: return false;
  }
  position_ = static_cast<size_t>(target);
  return true;
}

void CCryptMemory::InitCipher(const unsigned char* key, int keyLength, unsigned char encryptMode,
                              unsigned char decryptMode, uint32_t uin) {
  // A short key is filled up with 'a' + position: a 10-byte key ends in "klmnop".
  unsigned char full[kKeySize];
  // A negative length counts as no key bytes, and a key longer than 16 bytes is cut to its first
  // 16. With no bytes given, the key pointer is not read.
  const int given = keyLength < 0 ? 0 : (keyLength > kKeySize ? kKeySize : keyLength);
  if (given) std::memcpy(full, key, static_cast<size_t>(given));
  for (int i = given; i < kKeySize; ++i) full[i] = static_cast<unsigned char>(0x61 + i);
  cipher_ = std::make_unique<CCrypt>(full, encryptMode, decryptMode);
  cipher_->SetUin(uin);
}

CCryptMemory::CCryptMemory(int outPrefix, int inPrefix, const unsigned char* key, int keyLength,
                           unsigned char encryptMode, unsigned char decryptMode, uint32_t uin)
    : outPrefix_(outPrefix), inPrefix_(inPrefix) {
  InitCipher(key, keyLength, encryptMode, decryptMode, uin);
}

CCryptMemory::CCryptMemory(const unsigned char* bytes, size_t length, int outPrefix, int inPrefix,
                           const unsigned char* key, int keyLength, unsigned char encryptMode,
                           unsigned char decryptMode, uint32_t uin)
    : outPrefix_(outPrefix), inPrefix_(inPrefix) {
  InitCipher(key, keyLength, encryptMode, decryptMode, uin);
  const size_t prefix = inPrefix < 0 ? 0 : static_cast<size_t>(inPrefix);
  // Input no longer than the prefix has no cipher text and is stored as it came: with a prefix of
  // 58, 58 bytes are all clear, while byte 59 would start the cipher text.
  if (prefix < length) {
    const size_t cipherLength = length - prefix;
    // The cipher takes int lengths, so a larger size must be refused before the casts below.
    if (cipherLength > 0x7FFFFFFF) throw std::runtime_error("invalid encrypt buffer!");
    std::vector<unsigned char> plain(cipherLength);
    // Starts as the size of the buffer; after Decrypt it says how many of those bytes are plain
    // text, and only these are kept.
    int plainLength = static_cast<int>(cipherLength);
    if (!cipher_->Decrypt(bytes + prefix, static_cast<int>(cipherLength), plain.data(),
                          plainLength))
      throw std::runtime_error("invalid encrypt buffer!");
    content_.assign(bytes, bytes + prefix);
    content_.insert(content_.end(), plain.begin(), plain.begin() + plainLength);
  } else if (length) {
    content_.assign(bytes, bytes + length);
  }
}

// The base class is default constructed here, so the new archive has the same cipher and prefixes
// but no content and position 0. The unused bool only tells this constructor apart from a copy
// constructor.
CCryptMemory::CCryptMemory(const CCryptMemory& other, bool)
    : cipher_(std::make_unique<CCrypt>(*other.cipher_)),
      outPrefix_(other.outPrefix_),
      inPrefix_(other.inPrefix_) {}

// Enciphers into the output and leaves the content plain, so more can be written and the buffer
// taken again. With a prefix of 58 and 100 bytes stored, 58 are copied and 42 enciphered. Content
// that does not reach past the prefix is copied as it is.
size_t CCryptMemory::GetBuffer(std::vector<unsigned char>* out) {
  const size_t a = content_.size();
  const size_t n = outPrefix_ < 0 ? 0 : static_cast<size_t>(outPrefix_);
  if (n >= a) {
    *out = content_;
    return out->size();
  }
  const int plainLength = static_cast<int>(a - n);
  out->assign(content_.begin(), content_.begin() + static_cast<std::ptrdiff_t>(n));
  // The output gets the room FindEncryptSize asks for before Encrypt writes into it, and is then
  // cut to the length Encrypt reports.
  out->resize(n + static_cast<size_t>(cipher_->FindEncryptSize(plainLength)));
  int cipherLength = 0;
  cipher_->Encrypt(content_.data() + n, plainLength, out->data() + n, cipherLength);
  out->resize(n + static_cast<size_t>(cipherLength));
  return out->size();
}

// Gives the size with the cipher text counted in, not the number of plain bytes stored, and works
// it out without enciphering.
uint64_t CCryptMemory::GetSize() {
  const size_t a = content_.size();
  const size_t n = outPrefix_ < 0 ? 0 : static_cast<size_t>(outPrefix_);
  if (n >= a) return a;
  return n + static_cast<uint64_t>(cipher_->FindEncryptSize(static_cast<int>(a - n)));
}

// Unlike the clone of a CMemory, this one starts empty.
std::unique_ptr<CArchiveBase> CCryptMemory::Clone() {
  return std::unique_ptr<CArchiveBase>(new CCryptMemory(*this, true));
}

}  // namespace OmbrixNet
