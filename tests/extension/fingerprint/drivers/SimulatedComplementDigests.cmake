# Writes the SHA-256 of each simulated complement library as "<digest>  <file name>" lines.
set(list_text "")
foreach(file IN LISTS FILES)
  file(SHA256 ${file} digest)
  string(TOUPPER ${digest} digest)
  get_filename_component(name ${file} NAME)
  string(APPEND list_text "${digest}  ${name}\n")
endforeach()
file(WRITE ${DIGESTS} "${list_text}")
