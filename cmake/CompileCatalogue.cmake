# cmake -DMSGMERGE= -DMSGFMT= -DPOT= -DPO= -DMERGED= -DMO= -P CompileCatalogue.cmake
#
# Merges the catalogue PO with the fresh template POT (without guessing: a text new
# in the sources stays untranslated), checks it (msgfmt --check: placeholders, plural
# forms, header) and compiles it to MO. Fails when any text is untranslated or fuzzy.

execute_process(COMMAND "${MSGMERGE}" --quiet --no-fuzzy-matching --no-wrap --output-file=${MERGED} ${PO} ${POT}
                RESULT_VARIABLE merged)
if(NOT merged EQUAL 0)
  message(FATAL_ERROR "msgmerge failed on ${PO}")
endif()
get_filename_component(folder "${MO}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${MSGFMT}" --check --statistics --output-file=${MO} ${MERGED}
                RESULT_VARIABLE compiled ERROR_VARIABLE statistics)
string(STRIP "${statistics}" statistics)
get_filename_component(name "${PO}" NAME)
message(STATUS "${name}: ${statistics}")
if(NOT compiled EQUAL 0)
  file(REMOVE "${MO}")
  message(FATAL_ERROR "${name} does not pass msgfmt --check")
endif()
if(statistics MATCHES "fuzzy|untranslated")
  file(REMOVE "${MO}")
  message(FATAL_ERROR "${name} is incomplete (${statistics}): translate every text (cmake --build build --target update-po merges the new ones in)")
endif()
