# cmake -DGENERATED=... -DCOPY=... -P same_texts.cmake: fails, saying how to
# mend it, when the package's copy of its texts is not the generated module.
file(READ "${GENERATED}" generated)
file(READ "${COPY}" copy)
if(NOT generated STREQUAL copy)
  message(FATAL_ERROR "${COPY} is not what the message table gives: after a change of the "
    "table, copy it again (cp ${GENERATED} ${COPY})")
endif()
