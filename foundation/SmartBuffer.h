#pragma once
// Heap byte buffer: exactly sized, zero-filled on growth. Every payload, request
// body and reply travels in one. Not synchronised: the owner locks.

#include <cstddef>
#include <cstdint>

class IBuffer {
public:
    // Frees the current block; allocates a zero-filled block of `size` bytes (null for 0).
    virtual uint8_t* Alloc(size_t size) = 0;
    // Resizes to exactly `size` bytes; new bytes are zero. Size 0 frees the block.
    virtual uint8_t* ReAlloc(size_t size) = 0;
    // Frees the block; returns nonzero when a block was freed, 0 without one.
    virtual int Free() = 0;
    // Grows by `count` and copies `bytes` to the end; null or 0 leaves the buffer unchanged.
    virtual uint8_t* Append(const void* bytes, size_t count) = 0;
    // Replaces the contents with `count` bytes (its own block with its own size: no-op).
    virtual uint8_t* Assign(const void* bytes, size_t count) = 0;
    // Copies min(count, size) bytes to `dest`; 0 when dest is null, the buffer empty,
    // or dest lies closer to the block than the block's size (overlap guard).
    virtual size_t CopyTo(void* dest, size_t count) const = 0;
    virtual size_t GetSize() const = 0;
    virtual uint8_t* GetBuffer() const = 0;
    virtual uint8_t* GetData() const = 0;

protected:
    ~IBuffer() = default;
};

class CSmartBuffer : public IBuffer {
public:
    CSmartBuffer() = default;
    CSmartBuffer(const CSmartBuffer& other);
    CSmartBuffer& operator=(const CSmartBuffer& other);
    CSmartBuffer(CSmartBuffer&& other) noexcept;
    CSmartBuffer& operator=(CSmartBuffer&& other) noexcept;
    virtual ~CSmartBuffer();

    uint8_t* Alloc(size_t size) override;
    uint8_t* ReAlloc(size_t size) override;
    int Free() override;
    uint8_t* Append(const void* bytes, size_t count) override;
    uint8_t* Assign(const void* bytes, size_t count) override;
    size_t CopyTo(void* dest, size_t count) const override;
    size_t GetSize() const override;
    uint8_t* GetBuffer() const override;
    uint8_t* GetData() const override;

private:
    // The block records its own size, as a heap block does; null exactly when the size is 0.
    uint8_t* data = nullptr;
};
