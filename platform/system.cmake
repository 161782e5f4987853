# COM and WMI, the registry, the Security Center, the user name and disk device queries, over the
# machine's own facts (/etc, /proc, /sys, the dpkg database; QETH_SYSTEM_ROOT redirects them).
target_sources(qeth_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Com.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SystemFacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/User.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Wbem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WideText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Wsc.cpp
)
