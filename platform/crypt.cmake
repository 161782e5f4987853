# Certificate stores, CryptoAPI, CNG key storage, PKCS#12, run-time libraries and the smart-card
# card-type table, over OpenSSL and pcsclite.
target_sources(qeth_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/FaultInjection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinBase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CryptStorage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CertStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeyStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CryptProvider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NCrypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CryptEncode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CertChain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pfx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinSCard.cpp
)
target_link_libraries(qeth_platform PUBLIC OpenSSL::Crypto ${CMAKE_DL_LIBS})
# SCardGetAttrib answers SCARD_ATTR_ATR_STRING and SCardFreeMemory takes context 0, as on Windows
# (see WinSCard.cpp).
target_link_options(qeth_platform INTERFACE "LINKER:--wrap=SCardGetAttrib" "LINKER:--wrap=SCardFreeMemory")
