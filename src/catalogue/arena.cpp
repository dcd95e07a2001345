#include "catalogue/arena.h"

#include <algorithm>
#include <atomic>
#include <new>

#include <sys/mman.h>

namespace brv::arena {

namespace {

constexpr size_t kHeaderBytes = 16;

struct Chunk {
    // Pieces in the chunk, plus one while a thread still carves from it.
    std::atomic<uint32_t> live{1};
};
static_assert(sizeof(Chunk) <= kHeaderBytes);
// Pieces per chunk cannot overflow the count.
static_assert(kChunkBytes / 2 < UINT32_MAX);

std::atomic<size_t> g_chunks{0};

// Chunks are mapped directly: the heap would touch a page of its own on either side of every
// aligned block.
void* takeChunk()
{
    void* mapped = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    // Keep the aligned chunk inside the double-sized mapping, give back both ends.
    const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = (base + kChunkBytes - 1) & ~uintptr_t{kChunkBytes - 1};
    if (start > base)
        munmap(mapped, start - base);
    if (const uintptr_t tail = base + 2 * kChunkBytes - (start + kChunkBytes); tail > 0)
        munmap(reinterpret_cast<void*>(start + kChunkBytes), tail);
    return reinterpret_cast<void*>(start);
}

Chunk* chunkOf(void* p)
{
    return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kChunkBytes - 1});
}

void release(Chunk* chunk) noexcept
{
    if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    chunk->~Chunk();
    munmap(chunk, kChunkBytes);
    g_chunks.fetch_sub(1, std::memory_order_relaxed);
}

// The chunk one thread carves from. Objects and texts have one each: texts need only 2-byte
// alignment, and mixing them would pad every object that follows a text.
class Cursor {
  public:
    Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor()
    {
        if (m_chunk)
            release(m_chunk);
    }

    void* Take(size_t bytes, size_t alignment)
    {
        size_t at = (m_used + alignment - 1) & ~(alignment - 1);
        if (!m_chunk || at + bytes > kChunkBytes) {
            open();
            at = kHeaderBytes;
        }
        m_used = at + bytes;
        m_chunk->live.fetch_add(1, std::memory_order_relaxed);
        return reinterpret_cast<char*>(m_chunk) + at;
    }

  private:
    void open()
    {
        void* memory = takeChunk();
        if (!memory)
            throw std::bad_alloc();
        auto* chunk = new (memory) Chunk;
        g_chunks.fetch_add(1, std::memory_order_relaxed);
        if (m_chunk)
            release(m_chunk);
        m_chunk = chunk;
        m_used = kHeaderBytes;
    }

    Chunk* m_chunk = nullptr;
    size_t m_used = 0;
};

thread_local Cursor t_objects;
thread_local Cursor t_texts;

} // namespace

void* Allocate(size_t bytes, size_t alignment)
{
    if (!kChunked || bytes > kLargestPiece)
        return ::operator new(bytes);
    return (alignment <= alignof(char16_t) ? t_texts : t_objects).Take(std::max<size_t>(bytes, 1), alignment);
}

void Free(void* p, size_t bytes) noexcept
{
    if (!p)
        return;
    if (!kChunked || bytes > kLargestPiece) {
        ::operator delete(p);
        return;
    }
    release(chunkOf(p));
}

size_t ChunkCount()
{
    return g_chunks.load(std::memory_order_relaxed);
}

} // namespace brv::arena

namespace brv {

void ArenaText::Assign(std::u16string_view text)
{
    const size_t n = std::min(text.size(), kMaxLength);
    if (n == 0) {
        release();
        m_chars = kEmpty + 1;
        return;
    }
    auto* block = static_cast<char16_t*>(arena::Allocate((n + 2) * sizeof(char16_t), alignof(char16_t)));
    block[0] = static_cast<char16_t>(n);
    std::copy_n(text.data(), n, block + 1);
    block[n + 1] = u'\0';
    release();
    m_chars = block + 1;
}

void ArenaText::release() noexcept
{
    if (m_chars == kEmpty + 1)
        return;
    arena::Free(const_cast<char16_t*>(m_chars - 1), (size_t{Length()} + 2) * sizeof(char16_t));
    m_chars = kEmpty + 1;
}

} // namespace brv
