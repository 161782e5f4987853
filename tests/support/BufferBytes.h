// The library's ByteBuffer and the tests' Bytes, each made from the other.
#pragma once

#include "TestPki.h"
#include "base/ByteBuffer.h"

namespace Qeth::Test {

inline Base::ByteBuffer buffer(const Bytes& bytes) { return Base::ByteBuffer(bytes); }
inline Bytes bytesOf(const Base::ByteBuffer& buffer) { return Bytes(buffer.data(), buffer.data() + buffer.size()); }

}  // namespace Qeth::Test
