# USER32 window classes and message-only windows, of the layer's own.
target_sources(qeth_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/WinUser.cpp)
