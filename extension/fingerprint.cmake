# Fingerprint capture: the complement interface with its library loader and polling wait, the
# fingerprint manager, and the scanner drivers.
target_sources(qeth_extension PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fingerprint/ComplementFingerprintInterface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fingerprint/FingerprintManager.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/fingerprint/drivers.cmake)
