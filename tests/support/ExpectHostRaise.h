// Checks a host raise completely: key, code, extra text, the "where" record and the EXCEPTION log
// line. Needs the host test environment (tests/support/HostTestEnvironment.cpp) in the test.
#pragma once

#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Qeth::Test {

struct ExpectedRaise {
    const Extension::ErrorDescriptor& descriptor;
    std::string extra;
    std::string function;
    int line = 0;  // the "where" line, checked when not 0
};

inline void expectHostRaise(const std::function<void()>& call, const std::string& file, const ExpectedRaise& expected)
{
    LogCapture log;
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << expected.descriptor.key;
    } catch (const Extension::ExtensionException& e) {
        EXPECT_EQ(e.getKey(), expected.descriptor.key);
        EXPECT_EQ(e.getCode(), expected.descriptor.code);
        EXPECT_EQ(e.getExtraInfo(), expected.extra);
        EXPECT_EQ(e.getWhere().getFile(), file);
        EXPECT_EQ(e.getWhere().getFunction(), expected.function);
        if (expected.line != 0) {
            EXPECT_EQ(e.getWhere().getLine(), expected.line);
        }
        const std::string location = expected.function + ":" + std::to_string(e.getWhere().getLine());
        const std::vector<std::string> lines = log.messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), location + ": EXCEPTION: " + location + ": " + expected.descriptor.description +
                                    " : " + expected.extra);
    }
}

}  // namespace Qeth::Test
