// A private platform data root per test, and checks of raised library errors.
#pragma once

#include "../support/TempDirectory.h"
#include "base/QethException.h"
#include "platform/FaultInjection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace Qeth::Test {

class X509Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1);
    }
    void TearDown() override { Platform::FaultInjection::clear(); }

    TempDirectory root;
};

struct ExpectedError {
    const Base::MessagePair& pair;
    int code;
    std::string file;
    std::string function;
    int line;
};

// Runs the call and checks that it raises exactly the expected library error.
inline void expectRaise(const std::function<void()>& call, const ExpectedError& expected)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << expected.pair.key;
    } catch (const Base::QethException& e) {
        EXPECT_EQ(e.getKey(), expected.pair.key);
        EXPECT_EQ(e.getDescription(), expected.pair.message);
        EXPECT_EQ(e.getCode(), expected.code);
        EXPECT_EQ(e.getWhere().getFile(), expected.file);
        EXPECT_EQ(e.getWhere().getFunction(), expected.function);
        EXPECT_EQ(e.getWhere().getLine(), expected.line);
    }
}

}  // namespace Qeth::Test
