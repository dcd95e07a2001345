#pragma once
// Memory for the catalogue's small objects: nodes, properties and their names. A card with
// millions of files makes millions of each, built in one go and freed in one go, so the heap's
// per-block header and 16-byte rounding would cost about a third of a tree. Pieces are carved
// off 256 KiB chunks with a bump pointer, one chunk per thread at a time, and a chunk goes back
// to the system when the last piece in it is freed. The space of a piece freed while its chunk
// still holds others is not reused: builders rarely drop what they made.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brv::arena {

// Under the address sanitizer every piece is a heap block of its own: the sanitizer sees a
// chunk only as one block and could not report a leaked or freed piece inside it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChunked = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kChunked = false;
#else
constexpr bool kChunked = true;
#endif
#else
constexpr bool kChunked = true;
#endif

// Chunks are this large and aligned to their size, so a piece finds its chunk from its address.
constexpr size_t kChunkBytes = size_t{1} << 18;
// Larger pieces come from the ordinary heap; Free tells the two apart by the size it is given.
constexpr size_t kLargestPiece = 4096;

// `alignment` is a power of two, at most 16. Throws std::bad_alloc as operator new does.
void* Allocate(size_t bytes, size_t alignment);
// `bytes` is what Allocate was given. Any thread may free what any other allocated.
void Free(void* p, size_t bytes) noexcept;

// The alignment an object of `bytes` bytes can need: its size is a multiple of its
// alignment, and plain operator new promises no more than 16.
constexpr size_t ObjectAlignment(size_t bytes)
{
    size_t a = 1;
    while (a < 16 && bytes % (a * 2) == 0)
        a *= 2;
    return a;
}

// For class-specific operator new and delete of the catalogue's classes.
inline void* AllocateObject(size_t bytes)
{
    return Allocate(bytes, ObjectAlignment(bytes));
}
inline void FreeObject(void* p, size_t bytes) noexcept
{
    Free(p, bytes);
}

// Chunks currently taken from the system (none when kChunked is false).
size_t ChunkCount();

} // namespace brv::arena

namespace brv {

// A name as properties keep it: one pointer to [length][characters][NUL] in the arena, so the
// owner spends 8 bytes and the text no heap header.
class ArenaText {
  public:
    static constexpr size_t kMaxLength = 0xFFFF;

    ArenaText() = default;
    explicit ArenaText(std::u16string_view text) { Assign(text); }
    ~ArenaText() { release(); }
    ArenaText(const ArenaText&) = delete;
    ArenaText& operator=(const ArenaText&) = delete;

    // Texts longer than kMaxLength keep their first kMaxLength characters.
    void Assign(std::u16string_view text);
    uint16_t Length() const { return static_cast<uint16_t>(m_chars[-1]); }
    // NUL-terminated.
    const char16_t* CStr() const { return m_chars; }
    std::u16string_view View() const { return {m_chars, Length()}; }

  private:
    static constexpr char16_t kEmpty[2] = {0, 0};

    void release() noexcept;

    const char16_t* m_chars = kEmpty + 1;
};

} // namespace brv
