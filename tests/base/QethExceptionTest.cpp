/*
 * Checks how QethException builds its text and records where it was raised: the full description
 * joins a message and its location, a wrapped exception adds its cause after an arrow, and raise
 * fills in the caller's file name.
 */
#include "base/QethException.h"

#include <gtest/gtest.h>

using Qeth::Base::ErrorLocation;
using Qeth::Base::QethException;

TEST(QethException, FullDescriptionAndCauses)
{
    const QethException inner(ErrorLocation("UtilCrypt.cpp", "Qeth::X509::UtilCrypt::sign", 12), "inner.key", -5,
                              "Interna.");
    const QethException outer(ErrorLocation("Store.cpp", "Qeth::X509::Store::add", 34), "outer.key", -7, "Externa.");
    // The description begins with a blank before the message, then the file, function and line
    // from the ErrorLocation.
    EXPECT_EQ(outer.fullDescription(), " Externa. File: Store.cpp Function: Qeth::X509::Store::add Line: 34");

    const QethException wrapped(outer, inner);
    // Wrapping keeps the outer key; the inner exception appears only in the description, after "
    // --> ".
    EXPECT_EQ(wrapped.getKey(), "outer.key");
    EXPECT_EQ(wrapped.fullDescription(),
              " Externa. File: Store.cpp Function: Qeth::X509::Store::add Line: 34 --> Interna. File: UtilCrypt.cpp "
              "Function: Qeth::X509::UtilCrypt::sign Line: 12");

    const QethException copy(wrapped);  // copies share the cause
    EXPECT_EQ(copy.getCause(), wrapped.getCause());
    EXPECT_EQ(copy.fullDescription(), wrapped.fullDescription());
}

TEST(QethException, RaiseNamesTheCallingSourceFile)
{
    try {
        Qeth::Base::raise({"Mensagem.", "some.key"}, -42, "Qeth::Base::Something::run", 77);
        FAIL() << "no exception";
    } catch (const QethException& error) {
        EXPECT_EQ(error.getWhere().getFile(), "QethExceptionTest.cpp");
        EXPECT_EQ(error.getWhere().getFunction(), "Qeth::Base::Something::run");
        EXPECT_EQ(error.getWhere().getLine(), 77);
        EXPECT_EQ(error.getKey(), "some.key");
        EXPECT_EQ(error.getCode(), -42);
        EXPECT_STREQ(error.what(), "Mensagem.");
    }
    // fileName keeps what follows the last slash or backslash, and a bare name stays as it is.
    EXPECT_EQ(ErrorLocation::fileName("C:\\src\\base\\UtilFile.cpp"), "UtilFile.cpp");
    EXPECT_EQ(ErrorLocation::fileName("/src/base/UtilFile.cpp"), "UtilFile.cpp");
    EXPECT_EQ(ErrorLocation::fileName("UtilFile.cpp"), "UtilFile.cpp");
}
