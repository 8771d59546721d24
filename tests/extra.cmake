# Fixtures of the host tests: stand-in plug-ins in tests/fake-plugins/ (one
# source, each copy breaking one rule of the protocol, or none), files there
# that are no plug-ins, and a catalog whose texts differ from the built one.
# Stand-ins that claim ".pic" beside the Pixar plug-in lie in directories of
# their own below tests/fake-pic-plugins/, one each, so that a test loads
# the ones it needs in the order it needs.
set(KX_FAKE_DIR ${PROJECT_BINARY_DIR}/tests/fake-plugins)
set(KX_FAKE_PIC_DIR ${PROJECT_BINARY_DIR}/tests/fake-pic-plugins)
set(KX_FAKE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/fake_plugins/fake_plugin.cpp)

# the protocol's names, a hidden copy in each plug-in as in the real one
set_source_files_properties(${KX_GEN_DIR}/tav_plugins.S PROPERTIES COMPILE_DEFINITIONS KX_TABLE_HIDDEN)
# kx_fake_plugin(target file [IN dir] definitions...): file.so in dir, else in KX_FAKE_DIR
function(kx_fake_plugin target file)
  set(dir ${KX_FAKE_DIR})
  set(defs ${ARGN})
  if("${ARGV2}" STREQUAL "IN")
    set(dir ${ARGV3})
    list(REMOVE_AT defs 0 1)
  endif()
  add_library(${target} MODULE ${KX_FAKE_SRC} ${KX_GEN_DIR}/tav_plugins.S)
  # host symbols come from the program that loads it, as for a real plug-in
  target_link_libraries(${target} PRIVATE kx_headers)
  target_compile_definitions(${target} PRIVATE ${defs})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${file} PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set(KX_FAKE_TARGETS ${KX_FAKE_TARGETS} ${target} PARENT_SCOPE)
endfunction()

kx_fake_plugin(fake_good good)
kx_fake_plugin(fake_odd_format odd_format FAKE_KEY="odd" FAKE_EXT=".odd" "FAKE_FORMAT=\"%n%s.%d%s\"")
kx_fake_plugin(fake_wrong_version wrong_version FAKE_KEY="v22" FAKE_VERSION="2.2")
kx_fake_plugin(fake_wrong_type wrong_type FAKE_KEY="snd" FAKE_TYPE="sound")
kx_fake_plugin(fake_failing_init failing_init FAKE_KEY="bad" FAKE_INIT_RESULT=0)
kx_fake_plugin(fake_no_write_open no_write_open FAKE_KEY="nwo" FAKE_NO_WRITE_OPEN)
# skipped without a word: a dot file (a copy of the good one) and a directory
add_custom_command(TARGET fake_good POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:fake_good> ${KX_FAKE_DIR}/.hidden.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KX_FAKE_DIR}/subdir)
# reported: a file that is no shared object
file(WRITE ${KX_FAKE_DIR}/notes.txt "not a shared object\n")
# other claimants of ".pic", their file names sorting before "Pixar": one
# that refuses every file without a word, one that reads files starting
# with "MAG!" and refuses the rest with a report, one that reads anything,
# and one whose ".PIC" differs from Pixar's in case only
kx_fake_plugin(fake_pic_silent Aaa IN ${KX_FAKE_PIC_DIR}/silent FAKE_KEY="aaa" FAKE_EXT=".pic" FAKE_READ_SILENT)
kx_fake_plugin(fake_pic_magic Mag IN ${KX_FAKE_PIC_DIR}/magic FAKE_KEY="mag" FAKE_EXT=".pic" FAKE_MAGIC="MAG!")
kx_fake_plugin(fake_pic_any Any IN ${KX_FAKE_PIC_DIR}/any FAKE_KEY="any" FAKE_EXT=".pic")
kx_fake_plugin(fake_pic_upper Cap IN ${KX_FAKE_PIC_DIR}/upper FAKE_KEY="cap" FAKE_EXT=".PIC")

set(KX_OVERRIDE_CAT ${PROJECT_BINARY_DIR}/tests/fixtures/catalog_override.cat)
add_custom_command(
  OUTPUT ${KX_OVERRIDE_CAT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/tests/fixtures
  COMMAND ${CMAKE_COMMAND} -E remove -f ${KX_OVERRIDE_CAT}
  COMMAND ${GENCAT} ${KX_OVERRIDE_CAT} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/host/catalog_override.msg
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/host/catalog_override.msg)
add_custom_target(kx_host_fixtures DEPENDS ${KX_OVERRIDE_CAT} ${KX_FAKE_TARGETS})

foreach(t host_test catalog_test loader_test plugin_exports_test kximg_test)
  add_dependencies(${t} kx_host_fixtures)
  target_compile_definitions(${t} PRIVATE KX_OVERRIDE_CAT="${KX_OVERRIDE_CAT}" KX_FAKE_DIR="${KX_FAKE_DIR}"
    KX_FAKE_PIC_DIR="${KX_FAKE_PIC_DIR}")
endforeach()

# Plug-ins the loader refuses after the ELF check, one rule each, in a
# directory of their own (the loader tests count what tests/fake-plugins/
# holds): a required name missing, an empty or null text, a symbol nothing
# defines.
set(KX_REFUSED_DIR ${PROJECT_BINARY_DIR}/tests/fake-plugins-refused)
set(KX_REFUSED_TARGETS)
function(kx_refused_plugin file)
  add_library(fake_refused_${file} MODULE ${KX_FAKE_SRC} ${KX_GEN_DIR}/tav_plugins.S)
  target_link_libraries(fake_refused_${file} PRIVATE kx_headers)
  target_compile_definitions(fake_refused_${file} PRIVATE ${ARGN})
  set_target_properties(fake_refused_${file} PROPERTIES
    OUTPUT_NAME ${file} PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${KX_REFUSED_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set(KX_REFUSED_TARGETS ${KX_REFUSED_TARGETS} fake_refused_${file} PARENT_SCOPE)
endfunction()
kx_refused_plugin(no_version FAKE_NO_VERSION)
kx_refused_plugin(no_type FAKE_NO_TYPE)
kx_refused_plugin(no_extension FAKE_NO_EXTENSION)
kx_refused_plugin(no_init FAKE_NO_INIT)
kx_refused_plugin(empty_key FAKE_KEY="")
kx_refused_plugin(unresolved FAKE_UNRESOLVED)
# texts that are null pointers, and an initialisation that succeeds without an extension
kx_refused_plugin(null_version FAKE_VERSION=nullptr)
kx_refused_plugin(null_type FAKE_TYPE=nullptr)
kx_refused_plugin(null_key FAKE_NULL_KEY)
kx_refused_plugin(no_extension_after_init FAKE_EXT=nullptr)
kx_test(plugin_refusals_test kxtav_testing)
add_dependencies(plugin_refusals_test ${KX_REFUSED_TARGETS})
target_compile_definitions(plugin_refusals_test PRIVATE KX_REFUSED_DIR="${KX_REFUSED_DIR}")
