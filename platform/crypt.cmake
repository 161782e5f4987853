# Certificate stores, CryptoAPI, CNG key storage, PKCS#12, run-time libraries, the smart-card
# card-type table and the smart-card CSPs, over OpenSSL, pcsclite and PKCS#11 modules.
target_sources(qeth_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/FaultInjection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinBase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CryptStorage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DecodedCertificates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CertStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeyStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CryptProvider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CardCsp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NCrypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CryptEncode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CertChain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pfx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinSCard.cpp
)
target_link_libraries(qeth_platform PUBLIC OpenSSL::Crypto ${CMAKE_DL_LIBS})
# Card CSPs load PKCS#11 modules at run time: only the declarations are needed. OpenSC's module,
# the default for card CSPs, lies in the multiarch library folder where there is one.
find_package(PkgConfig REQUIRED)
pkg_check_modules(P11KIT_HEADERS REQUIRED p11-kit-1)
target_include_directories(qeth_platform PRIVATE ${P11KIT_HEADERS_INCLUDE_DIRS})
target_compile_definitions(qeth_platform PRIVATE QETH_LIBRARY_ARCHITECTURE="${CMAKE_LIBRARY_ARCHITECTURE}")
# SCardGetAttrib answers SCARD_ATTR_ATR_STRING and SCardFreeMemory takes context 0, as on Windows
# (see WinSCard.cpp).
target_link_options(qeth_platform INTERFACE "LINKER:--wrap=SCardGetAttrib" "LINKER:--wrap=SCardFreeMemory")
