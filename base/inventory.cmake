# The system inventory: the WMI components and their factory, the machine identity and the
# installed-programs reader. A library of its own: the network interfaces come from Poco::Net,
# which only the inventory links.
add_library(qeth_base_inventory STATIC
  ${CMAKE_CURRENT_LIST_DIR}/InstalledPrograms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MachineIdentity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SystemComponent_windows.cpp
)
target_link_libraries(qeth_base_inventory PUBLIC qeth_base Poco::Net Poco::Foundation)
