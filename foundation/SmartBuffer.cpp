/*
 * Implements CSmartBuffer on a single heap block. Alloc, ReAlloc and Free are the only places that
 * create, resize or release the block. Append and Assign build on them and take care of a source
 * that lies inside the buffer's own block. A failed or overflowing allocation frees the block,
 * leaving data null and the size 0.
 */
#include "foundation/SmartBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// A block is a size header followed by the data; `data` points past the header, so the
// buffer, like a heap block, knows its exact size without a field of its own.
namespace {

// The header is the larger of max_align_t's alignment and sizeof(size_t), which keeps the data
// aligned for any type. With alignment 16 and an 8-byte size_t, it is 16 bytes.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

size_t& SizeOf(uint8_t* data)
{
    return *reinterpret_cast<size_t*>(data - kHeader);
}

uint8_t* BlockStart(uint8_t* data)
{
    return data - kHeader;
}

uint8_t* NewBlock(size_t size)
{
    if (size > SIZE_MAX - kHeader)
        return nullptr;
    // calloc returns zeroed memory, which gives Alloc its zero-fill.
    auto* block = static_cast<uint8_t*>(std::calloc(1, kHeader + size));
    if (!block)
        return nullptr;
    *reinterpret_cast<size_t*>(block) = size;
    return block + kHeader;
}

}  // namespace

CSmartBuffer::CSmartBuffer(const CSmartBuffer& other)
{
    Assign(other.GetBuffer(), other.GetSize());
}

CSmartBuffer& CSmartBuffer::operator=(const CSmartBuffer& other)
{
    Assign(other.GetBuffer(), other.GetSize());
    return *this;
}

CSmartBuffer::CSmartBuffer(CSmartBuffer&& other) noexcept : data(other.data)
{
    other.data = nullptr;
}

CSmartBuffer& CSmartBuffer::operator=(CSmartBuffer&& other) noexcept
{
    if (this != &other) {
        Free();
        data = other.data;
        other.data = nullptr;
    }
    return *this;
}

CSmartBuffer::~CSmartBuffer()
{
    Free();
}

uint8_t* CSmartBuffer::Alloc(size_t size)
{
    Free();
    if (size == 0)
        return nullptr;
    data = NewBlock(size);
    return data;
}

uint8_t* CSmartBuffer::ReAlloc(size_t size)
{
    if (!data)
        return Alloc(size);
    if (size == 0) {
        Free();
        return nullptr;
    }
    size_t oldSize = SizeOf(data);
    if (size > SIZE_MAX - kHeader) {
        Free();
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(std::realloc(BlockStart(data), kHeader + size));
    if (!block) {
        Free();  // a failed allocation leaves the buffer empty
        return nullptr;
    }
    data = block + kHeader;
    // realloc leaves the grown tail uninitialised, so it is zeroed here. Growing from 10 to 16
    // bytes zeroes bytes 10 to 15.
    if (size > oldSize)
        std::memset(data + oldSize, 0, size - oldSize);
    SizeOf(data) = size;
    return data;
}

int CSmartBuffer::Free()
{
    if (!data)
        return 0;
    std::free(BlockStart(data));
    data = nullptr;
    return 1;
}

uint8_t* CSmartBuffer::Append(const void* bytes, size_t count)
{
    if (!bytes || count == 0)
        return data;
    size_t oldSize = GetSize();
    // Checks that kHeader + oldSize + count does not wrap past SIZE_MAX.
    if (count > SIZE_MAX - kHeader - oldSize) {
        Free();
        return nullptr;
    }
    // `bytes` may point into the block itself, which ReAlloc can move.
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    bool inside = data && source >= data && source < data + oldSize;
    // The source is recorded as an offset because ReAlloc may move the block. memmove then copies
    // from the relocated source.
    size_t insideOffset = inside ? static_cast<size_t>(source - data) : 0;
    if (!ReAlloc(oldSize + count))
        return nullptr;
    if (inside)
        source = data + insideOffset;
    std::memmove(data + oldSize, source, count);
    return data;
}

uint8_t* CSmartBuffer::Assign(const void* bytes, size_t count)
{
    if (bytes && bytes == data && count == GetSize())
        return data;
    if (!bytes || count == 0) {
        Free();
        return nullptr;
    }
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    if (data && source >= data && source < data + GetSize()) {
        // Part of the own block: keep a copy, the block is about to change.
        CSmartBuffer copy;
        if (!copy.Alloc(count))
            return nullptr;
        std::memcpy(copy.data, source, count);
        *this = std::move(copy);
        return data;
    }
    if (!Alloc(count))
        return nullptr;
    std::memcpy(data, source, count);
    return data;
}

size_t CSmartBuffer::CopyTo(void* dest, size_t count) const
{
    size_t size = GetSize();
    if (!dest || size == 0)
        return 0;
    auto target = reinterpret_cast<uintptr_t>(dest);
    auto block = reinterpret_cast<uintptr_t>(data);
    // The distance is taken in either direction. For a 100-byte buffer, both data + 50 and data -
    // 50 are refused.
    uintptr_t distance = target > block ? target - block : block - target;
    if (distance < size)
        return 0;
    size_t n = count < size ? count : size;
    std::memcpy(dest, data, n);
    return n;
}

size_t CSmartBuffer::GetSize() const
{
    return data ? SizeOf(data) : 0;
}

uint8_t* CSmartBuffer::GetBuffer() const
{
    return data;
}

uint8_t* CSmartBuffer::GetData() const
{
    return data;
}
