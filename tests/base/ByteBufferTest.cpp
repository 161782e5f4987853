/*
 * Checks ByteBuffer only through its public calls: each test builds buffers, turns them into
 * vectors with bytesOf and compares whole contents, so a wrong size or a single wrong byte fails
 * the comparison.
 */
#include "base/ByteBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Qeth::Base::ByteBuffer;

namespace {
// An empty buffer maps to an empty vector without building a range from data(), which
// EmptyBufferHasNoData shows is null for empty buffers.
std::vector<unsigned char> bytesOf(const ByteBuffer& buffer)
{
    return buffer.empty() ? std::vector<unsigned char>() : std::vector<unsigned char>(buffer.data(), buffer.data() + buffer.size());
}
}  // namespace

TEST(ByteBuffer, ConstructorsCopyTheirInput)
{
    const unsigned char raw[] = {1, 2, 3};
    EXPECT_EQ(bytesOf(ByteBuffer(raw, 3)), (std::vector<unsigned char> {1, 2, 3}));
    EXPECT_EQ(bytesOf(ByteBuffer(std::vector<unsigned char> {9, 8})), (std::vector<unsigned char> {9, 8}));

    const ByteBuffer zeros(4);
    EXPECT_EQ(bytesOf(zeros), (std::vector<unsigned char>(4, 0)));

    // A NUL inside a string does not end it: the buffer takes the string's whole size.
    const ByteBuffer text(std::string("a\0b", 3));
    EXPECT_EQ(bytesOf(text), (std::vector<unsigned char> {'a', 0, 'b'}));
}

TEST(ByteBuffer, EmptyBufferHasNoData)
{
    const ByteBuffer fromPointer(nullptr, 0);
    EXPECT_TRUE(fromPointer.empty());
    EXPECT_EQ(fromPointer.data(), nullptr);
    EXPECT_EQ(ByteBuffer().data(), nullptr);
}

TEST(ByteBuffer, ResizeAndAppend)
{
    ByteBuffer buffer(4);
    buffer.data()[0] = 7;
    // Growing keeps the byte already written and fills the two new places with zeros; shrinking to
    // 1 then keeps only that first byte.
    buffer.resize(6);
    EXPECT_EQ(bytesOf(buffer), (std::vector<unsigned char> {7, 0, 0, 0, 0, 0}));
    buffer.resize(1);
    EXPECT_EQ(bytesOf(buffer), (std::vector<unsigned char> {7}));

    ByteBuffer other(std::string("xy"));
    buffer.append(other);
    EXPECT_EQ(bytesOf(buffer), (std::vector<unsigned char> {7, 'x', 'y'}));
    buffer.append(buffer);  // appending a buffer to itself doubles it
    EXPECT_EQ(bytesOf(buffer), (std::vector<unsigned char> {7, 'x', 'y', 7, 'x', 'y'}));
}

TEST(ByteBuffer, CopiesAreDeepAndMovesTransfer)
{
    ByteBuffer original(std::string("abc"));
    ByteBuffer copy(original);
    copy.data()[0] = 'z';
    EXPECT_EQ(original.data()[0], 'a');

    // After the move, only the moved-to buffer is read for content; the source is assigned anew
    // before anything reads it again.
    ByteBuffer moved(std::move(original));
    EXPECT_EQ(bytesOf(moved), (std::vector<unsigned char> {'a', 'b', 'c'}));
    original = ByteBuffer(std::string("new"));  // a moved-from buffer is usable once assigned
    EXPECT_EQ(original.size(), 3u);
}
