# Writes the SHA-256 of each simulated complement library: a "<digest>  <file name>" list and the
# complement allow-list header of exactly those digests (the build's own template).
set(list_text "")
set(QETH_COMPLEMENT_SHA256_ENTRIES "")
foreach(file IN LISTS FILES)
  file(SHA256 ${file} digest)
  string(TOUPPER ${digest} digest)
  get_filename_component(name ${file} NAME)
  string(APPEND list_text "${digest}  ${name}\n")
  string(APPEND QETH_COMPLEMENT_SHA256_ENTRIES "    \"${digest}\",\n")
endforeach()
file(WRITE ${DIGESTS} "${list_text}")
configure_file(${TEMPLATE} ${HEADER} @ONLY)
