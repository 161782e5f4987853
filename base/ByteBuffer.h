#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Qeth::Base {

// An owning handle of a growable byte array. Copies are deep; a moved-from buffer holds no
// storage and may only be destroyed or assigned to.
class ByteBuffer {
public:
    ByteBuffer();
    explicit ByteBuffer(std::size_t count);
    ByteBuffer(const unsigned char* bytes, std::size_t count);
    explicit ByteBuffer(const std::string& text);
    explicit ByteBuffer(const std::vector<unsigned char>& bytes);
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    void append(const ByteBuffer& other);
    // nullptr when empty: the converters rely on it to report an empty input.
    unsigned char* data() const;
    std::size_t size() const;
    bool empty() const;
    void resize(std::size_t count);

private:
    std::unique_ptr<std::vector<unsigned char>> bytes;
};

}  // namespace Qeth::Base
