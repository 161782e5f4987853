# The system inventory: the WMI components and their factory, the machine identity and the
# installed-programs reader.
target_sources(qeth_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/InstalledPrograms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MachineIdentity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SystemComponent_windows.cpp
)
target_link_libraries(qeth_base PUBLIC Poco::Net)
