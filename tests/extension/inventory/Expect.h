// Checks of the inventory's library errors: key, code, message and place.
#pragma once

#include "base/QethException.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Qeth::Test {

inline void expectInventoryError(const std::function<void()>& action, const std::string& key, const std::string& function,
                                 int line)
{
    try {
        action();
        ADD_FAILURE() << "no error raised; expected " << key << " at " << line;
    } catch (const Base::QethException& error) {
        EXPECT_EQ(error.getKey(), key);
        EXPECT_EQ(error.getCode(), -1);
        EXPECT_EQ(error.getDescription(), key == "systeminfo.internal.error"
                                              ? "Ocorreu um erro interno ao obter informações do systema."
                                              : "O campo configurado é desconhecido.");
        EXPECT_EQ(error.getWhere().getFile(), "SystemComponent_windows.cpp");
        EXPECT_EQ(error.getWhere().getFunction(), function);
        EXPECT_EQ(error.getWhere().getLine(), line);
    }
}

}  // namespace Qeth::Test
