# Install step (run by `cmake --install`, after the programs): the browsers' manifests of the
# installed host in the system-wide folders under the install prefix, and the registration script
# for per-user use. It runs at install time, so the prefix is the one of this install (also when
# --prefix changes it) and DESTDIR applies to every file.
#
# Given by the install rules (cmake/Install.cmake): QETH_HOST_NAME, QETH_CHROME_EXTENSION_ID,
# QETH_FIREFOX_EXTENSION_ID, QETH_HOST_INSTALL_DIR (folder of the host) and
# QETH_SCRIPT_INSTALL_DIR (folder of the script), each relative to the prefix or absolute.
include("${CMAKE_CURRENT_LIST_DIR}/NativeMessaging.cmake")

foreach(variable QETH_HOST_NAME QETH_CHROME_EXTENSION_ID QETH_FIREFOX_EXTENSION_ID QETH_HOST_INSTALL_DIR
                 QETH_SCRIPT_INSTALL_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not given to the install of the manifests")
  endif()
endforeach()

# Checked before anything is written, so a refused setting leaves nothing half-installed.
qeth_check_plain_path("The install prefix" "${CMAKE_INSTALL_PREFIX}")
qeth_check_host_name("${QETH_HOST_NAME}")
qeth_manifest_wanted(chromium "${QETH_CHROME_EXTENSION_ID}" qeth_chromium_wanted)
qeth_manifest_wanted(firefox "${QETH_FIREFOX_EXTENSION_ID}" qeth_firefox_wanted)

# An install folder as an absolute path (a relative one lies under the prefix).
string(REGEX REPLACE "/+$" "" qeth_prefix "${CMAKE_INSTALL_PREFIX}")
function(qeth_install_path folder out)
  if(IS_ABSOLUTE "${folder}")
    set(${out} "${folder}" PARENT_SCOPE)
  else()
    set(${out} "${qeth_prefix}/${folder}" PARENT_SCOPE)
  endif()
endfunction()
qeth_install_path("${QETH_HOST_INSTALL_DIR}" qeth_host_folder)
qeth_install_path("${QETH_SCRIPT_INSTALL_DIR}" qeth_script_folder)
set(qeth_host "${qeth_host_folder}/qeth-native-host")
qeth_check_plain_path("The installed host" "${qeth_host}")
qeth_check_plain_path("The script's folder" "${qeth_script_folder}")
qeth_system_manifest_dirs("${qeth_prefix}" qeth_chromium_folder qeth_chrome_folder qeth_firefox_folder)

# Writes TEXT to PATH under DESTDIR and counts it among the installed files.
function(qeth_install_text path text permissions)
  set(destination "$ENV{DESTDIR}${path}")
  message(STATUS "Installing: ${destination}")
  file(WRITE "${destination}" "${text}")
  file(CHMOD "${destination}" PERMISSIONS ${permissions})
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
set(qeth_manifest_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(qeth_chromium_manifest "")
if(qeth_chromium_wanted)
  qeth_manifest_text(chromium "${QETH_HOST_NAME}" "${qeth_host}" "${QETH_CHROME_EXTENSION_ID}" qeth_text)
  set(qeth_chromium_manifest "${qeth_chromium_folder}/${QETH_HOST_NAME}.json")
  qeth_install_text("${qeth_chromium_manifest}" "${qeth_text}" "${qeth_manifest_permissions}")
  qeth_install_text("${qeth_chrome_folder}/${QETH_HOST_NAME}.json" "${qeth_text}" "${qeth_manifest_permissions}")
else()
  message(STATUS "No manifest for Chromium and Google Chrome: QETH_CHROME_EXTENSION_ID is undefined")
endif()

set(qeth_firefox_manifest "")
if(qeth_firefox_wanted)
  qeth_manifest_text(firefox "${QETH_HOST_NAME}" "${qeth_host}" "${QETH_FIREFOX_EXTENSION_ID}" qeth_text)
  set(qeth_firefox_manifest "${qeth_firefox_folder}/${QETH_HOST_NAME}.json")
  qeth_install_text("${qeth_firefox_manifest}" "${qeth_text}" "${qeth_manifest_permissions}")
else()
  message(STATUS "No manifest for Firefox: QETH_FIREFOX_EXTENSION_ID is undefined")
endif()

qeth_registration_script_text("${QETH_HOST_NAME}" "${qeth_host}" "${qeth_chromium_manifest}" "${qeth_firefox_manifest}"
                              qeth_text)
qeth_install_text("${qeth_script_folder}/qeth-register-host" "${qeth_text}"
                  "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")
