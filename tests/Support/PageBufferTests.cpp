/*
 * Checks PageBuffer, a growable byte buffer that moves across storage kinds as it grows. The tests
 * check that growing keeps earlier bytes, that shrinking keeps both the room and the data pointer,
 * and that a move or release leaves an empty buffer that can be used again. They also check that a
 * size no storage can hold throws std::bad_alloc without touching the contents, and that
 * json::writeQuoted into a buffer gives the same bytes as json::appendQuoted into Bytes. The
 * helpers write and check a pattern that depends on position, so a lost or shifted byte shows.
 */
#include "Support/JsonParser.hpp"
#include "Support/PageBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

using namespace lumarest;

namespace {

// The i / 251 term breaks the 256-byte period of i * 7: byte 0 holds 0 but byte 256 holds 1793 mod
// 256 = 1, so a block landing 256 bytes off does not match.
std::uint8_t patternAt(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

// Writes only from `from` onward, so bytes from earlier steps stay as they were for the next
// holdsPattern to check.
void fill(PageBuffer& buffer, std::size_t from) {
    for (std::size_t i = from; i < buffer.size(); ++i)
        buffer.data()[i] = patternAt(i);
}

bool holdsPattern(const PageBuffer& buffer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (buffer.data()[i] != patternAt(i))
            return false;
    }
    return true;
}

} // namespace

TEST(PageBuffer, GrowingKeepsTheBytesAcrossEveryKindOfStorage) {
    // From the heap to a mapping, to one with huge pages advised, and within each.
    const std::size_t kib = 1024;
    // The last size, 9 MiB plus 3, is odd and so is not a whole number of pages of any
    // power-of-two size.
    const std::size_t steps[] = {100, 3 * kib, 200 * kib, 300 * kib, 5 * 1024 * kib, 9 * 1024 * kib + 3};
    PageBuffer buffer;
    std::size_t filled = 0;
    for (const std::size_t size : steps) {
        SCOPED_TRACE(size);
        buffer.resize(size);
        ASSERT_EQ(buffer.size(), size);
        EXPECT_GE(buffer.capacity(), size);
        // Only the bytes written before this resize are checked, because bytes added by growing
        // have no set value.
        EXPECT_TRUE(holdsPattern(buffer, filled));
        fill(buffer, filled);
        filled = size;
    }
    // Shrinking keeps the room and the bytes; growing within the room moves nothing.
    const std::uint8_t* data = buffer.data();
    buffer.resize(10);
    buffer.resize(filled);
    // Shrinking to 10 and growing back stayed within capacity, so the storage was not moved.
    EXPECT_EQ(buffer.data(), data);
    EXPECT_TRUE(holdsPattern(buffer, filled));

    PageBuffer moved(std::move(buffer));
    // A moved-from buffer is left empty, with size 0 and a null data pointer.
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_TRUE(holdsPattern(moved, filled));
    moved.release();
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(moved.capacity(), 0u);
    // After release the capacity is 0, so this resize has to get new storage.
    moved.resize(5); // usable again after a release
    EXPECT_EQ(moved.size(), 5u);
}

TEST(PageBuffer, ASizeNoStorageCanHoldFailsAndKeepsTheBuffer) {
    PageBuffer buffer;
    buffer.resize(PageBuffer::mappedBytes);
    fill(buffer, 0);
    // Each size must throw std::bad_alloc and leave the size and every written byte as they were.
    for (const std::size_t size :
         {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() / 2 + 1,
          std::numeric_limits<std::size_t>::max() - PageBuffer::mappedBytes}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(buffer.resize(size), std::bad_alloc);
        EXPECT_EQ(buffer.size(), PageBuffer::mappedBytes);
        EXPECT_TRUE(holdsPattern(buffer, PageBuffer::mappedBytes));
    }
}

TEST(PageBuffer, JsonWrittenIntoItMatchesJsonWrittenIntoBytes) {
    // Behind 300 KiB of 'a' come a quote, a backslash, a newline, a two-byte UTF-8 sequence and
    // control byte 0x01, which all take the escaping paths, and then five 'b'.
    const std::string text = std::string(300 * 1024, 'a') + "\"\\\n\xC3\xA9\x01" + std::string(5, 'b');
    Bytes plain;
    json::appendQuoted(plain, text);
    PageBuffer buffer;
    buffer.resize(7); // a prefix that stays
    std::fill_n(buffer.data(), 7, 'x');
    // writeQuoted starts writing at offset 7 and returns the offset just past what it wrote.
    const std::size_t end = json::writeQuoted(buffer, 7, text);
    ASSERT_EQ(end, 7 + plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.data() + 7));
    // The seven prefix bytes before the offset must stay untouched.
    EXPECT_EQ(std::count(buffer.data(), buffer.data() + 7, 'x'), 7);
}
