#pragma once
// SHA-256 of a byte stream (OpenSSL's libcrypto), for the record of what a save wrote.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brv {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the library could not start a digest; every later call then does nothing.
    bool ok() const { return m_ctx != nullptr; }
    void update(const void* data, size_t size);
    // The digest of everything given since construction or the last reset; starts over.
    Sha256Digest finish();
    void reset();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
};

// Lower-case hexadecimal, as sha256sum prints it.
std::string toHex(const Sha256Digest& digest);

// The digest of a whole file; false when it cannot be read.
bool sha256OfFile(const std::string& path, Sha256Digest& digest);

} // namespace brv
