/*
 * Checks CSmartBuffer, a byte block whose pointer is null exactly when its size is zero. A table
 * of cases starts each from fresh contents, runs one call, and checks the same invariants after
 * each: the returned pointer is the current block, GetBuffer and GetData agree, and the bytes
 * match. Separate tests cover Free, growth over many appends, bounded and overlap-refusing CopyTo,
 * and copy and move semantics.
 */
#include "foundation/SmartBuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Copies exactly GetSize bytes starting at GetData, so comparing vectors checks size and contents
// together.
std::vector<uint8_t> Contents(const CSmartBuffer& buffer)
{
    return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct BufferCase {
    const char* name;
    const char* initial;  // contents before the operation (null: no block)
    // Takes the buffer by reference so a case can point its arguments into the buffer's own block.
    std::function<uint8_t*(CSmartBuffer&)> operation;
    bool returnsNull;
    std::vector<uint8_t> expected;
};

// Has a terminating NUL as a fourth byte; the cases pass lengths of at most 3, so it is never
// copied.
const char kBytes[] = "xyz";

}  // namespace

TEST(SmartBuffer, SlotBehaviourTable)
{
    // Own-block cases pass pointers into the block being changed. Append of abc's bytes from
    // offset 1, length 2, must yield abcbc, and Assign of 3 bytes from offset 2 of abcdef must
    // yield cde, so the source has to be read correctly even when the block is regrown or
    // replaced. Append of null ignores its length of 5.
    const std::vector<BufferCase> cases = {
        {"Alloc zero-fills", "old", [](CSmartBuffer& b) { return b.Alloc(4); }, false, {0, 0, 0, 0}},
        {"Alloc 0 frees the block", "old", [](CSmartBuffer& b) { return b.Alloc(0); }, true, {}},
        {"ReAlloc without a block allocates", nullptr, [](CSmartBuffer& b) { return b.ReAlloc(2); }, false, {0, 0}},
        {"ReAlloc grows with zeros", "ab", [](CSmartBuffer& b) { return b.ReAlloc(4); }, false, {'a', 'b', 0, 0}},
        {"ReAlloc shrinks exactly", "abcd", [](CSmartBuffer& b) { return b.ReAlloc(1); }, false, {'a'}},
        {"ReAlloc 0 frees the block", "abcd", [](CSmartBuffer& b) { return b.ReAlloc(0); }, true, {}},
        {"Append to an empty buffer", nullptr, [](CSmartBuffer& b) { return b.Append(kBytes, 3); }, false,
         Bytes("xyz")},
        {"Append adds at the end", "ab", [](CSmartBuffer& b) { return b.Append(kBytes, 2); }, false, Bytes("abxy")},
        {"Append of null leaves it unchanged", "ab", [](CSmartBuffer& b) { return b.Append(nullptr, 5); }, false,
         Bytes("ab")},
        {"Append of 0 bytes leaves it unchanged", "ab", [](CSmartBuffer& b) { return b.Append(kBytes, 0); }, false,
         Bytes("ab")},
        {"Append of null to an empty buffer stays empty", nullptr,
         [](CSmartBuffer& b) { return b.Append(nullptr, 0); }, true, {}},
        {"Append of its own bytes", "abc", [](CSmartBuffer& b) { return b.Append(b.GetData() + 1, 2); }, false,
         Bytes("abcbc")},
        {"Assign replaces the contents", "abcdef", [](CSmartBuffer& b) { return b.Assign(kBytes, 2); }, false,
         Bytes("xy")},
        {"Assign of its own block is a no-op", "abc",
         [](CSmartBuffer& b) { return b.Assign(b.GetBuffer(), b.GetSize()); }, false, Bytes("abc")},
        {"Assign of part of its own block", "abcdef", [](CSmartBuffer& b) { return b.Assign(b.GetData() + 2, 3); },
         false, Bytes("cde")},
        {"Assign of 0 bytes empties it", "abc", [](CSmartBuffer& b) { return b.Assign(kBytes, 0); }, true, {}},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSmartBuffer buffer;
        if (c.initial)
            buffer.Assign(c.initial, std::string(c.initial).size());
        uint8_t* result = c.operation(buffer);
        EXPECT_EQ(result == nullptr, c.returnsNull);
        // Each operation returns the block it leaves behind, null included, and no other pointer.
        EXPECT_EQ(result, buffer.GetBuffer());
        EXPECT_EQ(buffer.GetBuffer(), buffer.GetData());
        EXPECT_EQ(buffer.GetSize(), c.expected.size());
        EXPECT_EQ(buffer.GetBuffer() == nullptr, c.expected.empty());  // null exactly when empty
        EXPECT_EQ(Contents(buffer), c.expected);
    }
}

TEST(SmartBuffer, AssignOfOwnBlockKeepsTheSameBlock)
{
    CSmartBuffer buffer;
    buffer.Assign("abc", 3);
    uint8_t* before = buffer.GetBuffer();
    // Assigning the buffer its own full block returns the same pointer and does not reallocate.
    EXPECT_EQ(buffer.Assign(before, 3), before);
    EXPECT_EQ(buffer.GetBuffer(), before);
}

TEST(SmartBuffer, FreeReportsWhetherThereWasABlock)
{
    CSmartBuffer buffer;
    // Free returns 0 when there is no block and nonzero when it released one, leaving size 0 and a
    // null pointer either way.
    EXPECT_EQ(buffer.Free(), 0);
    buffer.Alloc(8);
    EXPECT_NE(buffer.Free(), 0);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetBuffer(), nullptr);
    EXPECT_EQ(buffer.Free(), 0);
}

TEST(SmartBuffer, ManyAppendsKeepEveryByte)
{
    CSmartBuffer buffer;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 1000; ++i) {
        // Each chunk holds the low and high byte of i and a fixed third byte; 1000 chunks give
        // 3000 bytes across many growth steps, and the comparison finds any byte lost or
        // reordered.
        uint8_t chunk[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5A};
        buffer.Append(chunk, sizeof(chunk));
        expected.insert(expected.end(), chunk, chunk + sizeof(chunk));
    }
    EXPECT_EQ(Contents(buffer), expected);
}

TEST(SmartBuffer, CopyToCopiesAtMostTheSizeAndGuardsAgainstOverlap)
{
    CSmartBuffer buffer;
    buffer.Assign("abcdef", 6);
    char out[16] = {};
    // CopyTo copies the smaller of the size and the given capacity: 4 of 6 bytes with room for 4,
    // all 6 with room for 16.
    EXPECT_EQ(buffer.CopyTo(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(buffer.CopyTo(out, sizeof(out)), 6u);
    EXPECT_EQ(std::string(out, 6), "abcdef");
    EXPECT_EQ(buffer.CopyTo(nullptr, 4), 0u);

    CSmartBuffer empty;
    EXPECT_EQ(empty.CopyTo(out, 4), 0u);

    // Destinations closer to the block than its size, in either direction, are refused;
    // nothing is copied there.
    CSmartBuffer big;
    big.Alloc(64);
    uint8_t* block = big.GetBuffer();
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<uint8_t>(i + 1);
    // With a 64-byte block, destinations at offset 0, 63 and -1 all lie within 64 bytes of its
    // start, so each call is refused and returns 0.
    EXPECT_EQ(big.CopyTo(block, 8), 0u);
    EXPECT_EQ(big.CopyTo(block + 63, 1), 0u);
    // block[63] was set to 63 + 1 = 64 above and still holds it, so the refused copy wrote
    // nothing.
    EXPECT_EQ(block[63], 64);
    EXPECT_EQ(big.CopyTo(block - 1, 1), 0u);  // pointer arithmetic only, never written
}

TEST(SmartBuffer, CopiesOwnTheirBytesAndMovesTransferTheBlock)
{
    CSmartBuffer original;
    original.Assign("hello", 5);

    CSmartBuffer copy(original);
    // The copy owns a separate block, so writing into it leaves the original unchanged.
    EXPECT_NE(copy.GetBuffer(), original.GetBuffer());
    EXPECT_EQ(Contents(copy), Bytes("hello"));
    copy.GetBuffer()[0] = 'J';
    EXPECT_EQ(Contents(original), Bytes("hello"));

    CSmartBuffer assigned;
    assigned.Assign("zz", 2);
    assigned = original;
    EXPECT_EQ(Contents(assigned), Bytes("hello"));
    assigned = assigned;  // self-assignment is the own-block no-op
    EXPECT_EQ(Contents(assigned), Bytes("hello"));

    CSmartBuffer empty;
    // Assigning an empty buffer frees the target's block rather than keeping a zero-length one.
    assigned = empty;
    EXPECT_EQ(assigned.GetSize(), 0u);
    EXPECT_EQ(assigned.GetBuffer(), nullptr);

    uint8_t* block = original.GetBuffer();
    // Moving hands over the same block pointer, and the source is left empty.
    CSmartBuffer moved(std::move(original));
    EXPECT_EQ(moved.GetBuffer(), block);
    EXPECT_EQ(original.GetSize(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    CSmartBuffer target;
    target.Assign("x", 1);
    target = std::move(moved);
    EXPECT_EQ(target.GetBuffer(), block);
    EXPECT_EQ(Contents(target), Bytes("hello"));
}
