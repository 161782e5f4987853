# Native messaging on Linux: the browsers' host manifests and the per-user registration script.
# Included by the build (cmake/Install.cmake, tests) and by the install step
# (cmake/InstallManifests.cmake, in script mode), so it defines functions only.
#
# Chromium and Google Chrome read <host name>.json with "allowed_origins", Firefox reads
# <host name>.json with "allowed_extensions". The browser starts the host only for an extension
# that the manifest lists, and that list is the real gate: the host's own origin check cannot tell
# a Firefox add-on from anything else, since Firefox passes the manifest's path as the first
# argument. So a manifest names the build's own extension and nothing else, and a browser whose
# extension id the build left "undefined" gets no manifest at all.

set(QETH_MANIFEST_DESCRIPTION "Certificados digitais, assinatura e biometria no navegador")

# Fails unless NAME is a host name that every browser accepts: lower-case letters, digits and "_",
# in parts joined by single dots.
function(qeth_check_host_name name)
  if(NOT name MATCHES "^[a-z0-9_]+(\\.[a-z0-9_]+)*$")
    message(FATAL_ERROR "QETH_HOST_NAME \"${name}\" is not a native-messaging host name: lower-case "
                        "letters, digits and \"_\", in parts joined by single dots (e.g. com.example.host)")
  endif()
endfunction()

# Sets OUT to TRUE when BROWSER ("chromium" for Chromium and Google Chrome, or "firefox") gets a
# manifest for the extension ID, FALSE when the id was left "undefined"; fails on a malformed id.
function(qeth_manifest_wanted browser id out)
  if(id STREQUAL "undefined")
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  if(browser STREQUAL "chromium")
    string(LENGTH "${id}" length)
    if(NOT length EQUAL 32 OR NOT id MATCHES "^[a-p]+$")
      message(FATAL_ERROR "QETH_CHROME_EXTENSION_ID \"${id}\" is not a Chrome extension id "
                          "(32 letters from a to p) nor \"undefined\"")
    endif()
  elseif(NOT id MATCHES "^[A-Za-z0-9._-]+@[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "QETH_FIREFOX_EXTENSION_ID \"${id}\" is not a Firefox add-on id in e-mail form "
                        "(name@domain) nor \"undefined\"")
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Fails unless PATH is absolute and can be written into a manifest and the script as it is: no
# quotation marks, backslashes or line breaks.
function(qeth_check_plain_path what path)
  if(NOT IS_ABSOLUTE "${path}" OR path MATCHES "[\"'\\\\\n]")
    message(FATAL_ERROR "${what} \"${path}\" must be an absolute path without quotes, backslashes or line breaks")
  endif()
endfunction()

# Sets OUT to the manifest text of BROWSER ("chromium" or "firefox") for the host NAME at
# HOST_PATH, allowing the one extension ID.
function(qeth_manifest_text browser name host_path id out)
  set(QETH_MANIFEST_NAME "${name}")
  set(QETH_MANIFEST_PATH "${host_path}")
  set(QETH_MANIFEST_EXTENSION "${id}")
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/manifests/${browser}.json.in" template)
  string(CONFIGURE "${template}" text @ONLY)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets OUT to the text of the registration script for the host NAME at HOST_PATH, which copies
# the manifest files CHROMIUM_MANIFEST (for Chromium and Google Chrome) and FIREFOX_MANIFEST into
# the user's own folders; an empty manifest path stands for a browser without a manifest.
function(qeth_registration_script_text name host_path chromium_manifest firefox_manifest out)
  set(QETH_REGISTER_NAME "${name}")
  set(QETH_REGISTER_HOST "${host_path}")
  set(QETH_REGISTER_CHROMIUM "${chromium_manifest}")
  set(QETH_REGISTER_FIREFOX "${firefox_manifest}")
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/register-host.in" template)
  string(CONFIGURE "${template}" text @ONLY)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets CHROMIUM, CHROME and FIREFOX to the system-wide manifest folders under PREFIX:
# <sysconf>/chromium/native-messaging-hosts, <sysconf>/opt/chrome/native-messaging-hosts and
# PREFIX/lib/mozilla/native-messaging-hosts, where <sysconf> is /etc for the prefix /usr (as GNU
# install folders have it) and PREFIX/etc otherwise. With the prefix /usr these are the folders
# where the browsers of the system look.
function(qeth_system_manifest_dirs prefix chromium chrome firefox)
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(prefix STREQUAL "/usr")
    set(sysconf "/etc")
  else()
    set(sysconf "${prefix}/etc")
  endif()
  set(${chromium} "${sysconf}/chromium/native-messaging-hosts" PARENT_SCOPE)
  set(${chrome} "${sysconf}/opt/chrome/native-messaging-hosts" PARENT_SCOPE)
  set(${firefox} "${prefix}/lib/mozilla/native-messaging-hosts" PARENT_SCOPE)
endfunction()

# For the built host TARGET: its manifests DIRECTORY/chromium/NAME.json and
# DIRECTORY/firefox/NAME.json, and DIRECTORY/qeth-register-host, which registers them for the
# current user. Ids left "undefined" give no manifest.
function(qeth_build_tree_registration target directory name chrome_id firefox_id)
  qeth_check_host_name("${name}")
  qeth_check_plain_path("The build folder" "${directory}")
  set(host "$<TARGET_FILE:${target}>")
  set(manifest_chromium "")
  set(manifest_firefox "")
  qeth_manifest_wanted(chromium "${chrome_id}" chromium_wanted)
  if(chromium_wanted)
    set(manifest_chromium "${directory}/chromium/${name}.json")
    qeth_manifest_text(chromium "${name}" "${host}" "${chrome_id}" text)
    file(GENERATE OUTPUT "${manifest_chromium}" CONTENT "${text}")
  endif()
  qeth_manifest_wanted(firefox "${firefox_id}" firefox_wanted)
  if(firefox_wanted)
    set(manifest_firefox "${directory}/firefox/${name}.json")
    qeth_manifest_text(firefox "${name}" "${host}" "${firefox_id}" text)
    file(GENERATE OUTPUT "${manifest_firefox}" CONTENT "${text}")
  endif()
  qeth_registration_script_text("${name}" "${host}" "${manifest_chromium}" "${manifest_firefox}" text)
  file(GENERATE OUTPUT "${directory}/qeth-register-host" CONTENT "${text}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
