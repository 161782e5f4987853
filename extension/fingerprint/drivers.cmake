# The scanner drivers: one complement per vendor library.
target_sources(qeth_fingerprint PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ComplementSingletonFutronicFs88hv1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ComplementSingletonHamsterDX.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ComplementSingletonSupremaBiominiv1.cpp
)
