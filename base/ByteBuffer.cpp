/*
 * Keeps the bytes in a heap vector behind a unique_ptr, so a move only hands over the pointer and
 * leaves the source with none, while a copy allocates a fresh vector; every other member
 * dereferences that pointer and so assumes it is set.
 */
#include "base/ByteBuffer.h"

namespace Qeth::Base {

ByteBuffer::ByteBuffer() : bytes(std::make_unique<std::vector<unsigned char>>()) {}

ByteBuffer::ByteBuffer(std::size_t count) : bytes(std::make_unique<std::vector<unsigned char>>(count, 0)) {}

// When count is zero, data is not read at all, so a caller may pass nullptr with a zero count.
ByteBuffer::ByteBuffer(const unsigned char* data, std::size_t count)
    : bytes(count == 0 ? std::make_unique<std::vector<unsigned char>>()
                       : std::make_unique<std::vector<unsigned char>>(data, data + count))
{
}

ByteBuffer::ByteBuffer(const std::string& text)
    : bytes(std::make_unique<std::vector<unsigned char>>(text.begin(), text.end()))
{
}

ByteBuffer::ByteBuffer(const std::vector<unsigned char>& data)
    : bytes(std::make_unique<std::vector<unsigned char>>(data))
{
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : bytes(std::make_unique<std::vector<unsigned char>>(*other.bytes)) {}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept = default;

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept = default;

ByteBuffer::~ByteBuffer() = default;

void ByteBuffer::append(const ByteBuffer& other)
{
    // Appending a buffer to itself copies it first, because inserting a vector's own range can
    // read storage that reallocation has freed; "ab" appended to itself becomes "abab".
    if (&other == this) {
        const std::vector<unsigned char> copy(*bytes);
        bytes->insert(bytes->end(), copy.begin(), copy.end());
        return;
    }
    bytes->insert(bytes->end(), other.bytes->begin(), other.bytes->end());
}

unsigned char* ByteBuffer::data() const { return bytes->empty() ? nullptr : bytes->data(); }

std::size_t ByteBuffer::size() const { return bytes->size(); }

bool ByteBuffer::empty() const { return bytes->empty(); }

void ByteBuffer::resize(std::size_t count) { bytes->resize(count, 0); }

}  // namespace Qeth::Base
