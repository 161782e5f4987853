# The Credential UI PIN prompt over the pinentry program.
target_sources(qeth_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CredUI.cpp)
