#include "base/ByteBuffer.h"
#include <gtest/gtest.h>
TEST(ByteBuffer, Empty) { EXPECT_EQ(Qeth::Base::ByteBuffer().data(), nullptr); }
