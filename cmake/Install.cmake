# Install rules: the browsers' manifests and the registration script (written by
# cmake/InstallManifests.cmake at install time, for the prefix of that install; first, so that a
# prefix it refuses leaves nothing installed), the host with its modules and qeth-certstore. The build tree gets the
# same manifests for the built host, with build/native-messaging/qeth-register-host.
install(CODE "
  set(QETH_HOST_NAME [[${QETH_HOST_NAME}]])
  set(QETH_CHROME_EXTENSION_ID [[${QETH_CHROME_EXTENSION_ID}]])
  set(QETH_FIREFOX_EXTENSION_ID [[${QETH_FIREFOX_EXTENSION_ID}]])
  set(QETH_HOST_INSTALL_DIR [[${QETH_HOST_INSTALL_DIR}]])
  set(QETH_SCRIPT_INSTALL_DIR [[${CMAKE_INSTALL_BINDIR}]])")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallManifests.cmake")
install(TARGETS qeth-native-host RUNTIME DESTINATION "${QETH_HOST_INSTALL_DIR}")
# The host loads its modules from its own folder only.
install(TARGETS ${QETH_HOST_MODULES} LIBRARY DESTINATION "${QETH_HOST_INSTALL_DIR}")
install(TARGETS qeth-certstore RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

qeth_build_tree_registration(qeth-native-host "${PROJECT_BINARY_DIR}/native-messaging" "${QETH_HOST_NAME}"
                             "${QETH_CHROME_EXTENSION_ID}" "${QETH_FIREFOX_EXTENSION_ID}")
