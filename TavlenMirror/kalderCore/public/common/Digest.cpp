#include "kalderCore/public/common/Digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kalderCore/public/common/CpuThrottle.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

std::wstring lowerAsciiDigest(const std::wstring& digest) {
    std::wstring out = digest;
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

namespace {

struct Md {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Md() { EVP_MD_CTX_free(ctx); }
};

// 40 lower-case hex digits for a SHA-1 context's result.
std::wstring finishText(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    wchar_t hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < len; ++i) std::swprintf(hex + 2 * i, 3, L"%02x", out[i]);
    hex[2 * len] = 0;
    return lowerAsciiDigest(hex);
}

}  // namespace

struct Sha1Stream::State {
    Md md;
};

Sha1Stream::Sha1Stream() : state_(new State) {
    EVP_DigestInit_ex(state_->md.ctx, EVP_sha1(), nullptr);
}

Sha1Stream::~Sha1Stream() = default;

void Sha1Stream::consume(const void* data, size_t size) {
    EVP_DigestUpdate(state_->md.ctx, data, size);
}

std::wstring Sha1Stream::finish() { return finishText(state_->md.ctx); }

std::wstring KnownDigest::digest(Error& error) {
    if (cancelled_.load()) {
        KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
        return std::wstring();
    }
    return digest_;
}

std::wstring Sha1Digest::digest(Error& error) {
    if (cancelled_.load()) {
        KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
        return std::wstring();
    }
    FileReader file;
    int e = 0;
    if (!file.open(path_, &e)) {
        KD_RAISE(error, kErrorDigestOpen,
                 builtinString(kTextStatusFailed) + L": " + fromAnsi(std::strerror(e)));
        return std::wstring();
    }
    Md md;
    EVP_DigestInit_ex(md.ctx, EVP_sha1(), nullptr);

    unsigned char buffer[kBlockSize];
    unsigned long blocks = 0;
    for (;;) {
        const int64_t n = file.read(buffer, sizeof buffer, &e);
        if (n == 0) break;
        if (cancelled_.load()) {
            KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
            return std::wstring();
        }
        if (n < 0) {
            if (e == EINTR) continue;
            KD_RAISE(error, e, fromAnsi(std::strerror(e)));
            return std::wstring();
        }
        EVP_DigestUpdate(md.ctx, buffer, static_cast<size_t>(n));
        if (++blocks % 10 == 0) CCpuloader::SleepBasedOnCpuUsage();
    }
    return finishText(md.ctx);
}

}  // namespace kalder
