/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either piece by piece with Sha256 or
 * over a whole file with sha256OfFile. A Sha256 whose context could not be set up holds no Ctx, so
 * update, finish and reset then do nothing and finish returns an all-zero digest.
 */
#include "output/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include "output/file_io.h"

namespace brv {

struct Sha256::Ctx {
    EVP_MD_CTX* md;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256()
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // On a failed creation or initialisation the context is freed here and m_ctx stays empty,
    // which is what ok() reports.
    if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1)
        m_ctx.reset(new Ctx{md});
    else
        EVP_MD_CTX_free(md);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size)
{
    if (m_ctx && size > 0)
        EVP_DigestUpdate(m_ctx->md, data, size);
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest{};
    if (m_ctx) {
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx->md, digest.data(), &length);
        // Re-initialising right after the final step lets the same object hash a new stream
        // without being rebuilt.
        reset();
    }
    return digest;
}

void Sha256::reset()
{
    if (m_ctx)
        EVP_DigestInit_ex(m_ctx->md, EVP_sha256(), nullptr);
}

std::string toHex(const Sha256Digest& digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

bool sha256OfFile(const std::string& path, Sha256Digest& digest)
{
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    Sha256 sha;
    if (!file || !sha.ok())
        return false;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = readFull(file.get(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        sha.update(buffer.data(), static_cast<size_t>(n));
        // A read shorter than the 64 KiB buffer ends the loop; an empty file hashes no bytes and
        // gives the digest of empty input.
        if (static_cast<size_t>(n) < buffer.size())
            break;
    }
    digest = sha.finish();
    return true;
}

} // namespace brv
