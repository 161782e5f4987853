# WinINet over Poco::Net (HTTP and HTTPS, explicit proxy), GUIDs and system error texts.
target_sources(qeth_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WinINet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Guid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ErrorText.cpp
)
target_link_libraries(qeth_platform PUBLIC Poco::Net Poco::NetSSL)
