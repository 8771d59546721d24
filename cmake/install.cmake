# make install PREFIX=...: the tool, the host library with its headers and
# pkg-config file, the catalog, the plug-in and the manual page. The layout
# is fixed (lib, not a multiarch libdir) because the host finds its
# plug-ins and catalog relative to the tool and to libkxtav.so:
#   bin/kximg                      RUNPATH $ORIGIN/../lib
#   lib/libkxtav.so*               catalog at ../share/kxtav/kxtav.cat
#   lib/kxtav/plug-ins/Pixar       found from bin/../lib/kxtav/plug-ins
#   lib/kxtav/imageio/pixar.imageio.so  for OIIO_LIBRARY_PATH; RUNPATH $ORIGIN/../..
#   include/kestrelix/             kx_host.h and what it includes
#   lib/pkgconfig/kxtav.pc
#   lib/cmake/kxtav/               kxtavConfig.cmake for find_package(kxtav)
#   share/kxtav/kxtav.cat
#   share/man/man1/kximg.1

# the build tree has the same bin/ and lib/, so the tool is linked with its
# installed RUNPATH there too: the loader then searches one directory for the
# libraries, where the build tree's own path came with an empty entry, the
# current directory, searched for every library the tool needs
set_target_properties(kximg PROPERTIES INSTALL_RPATH "\$ORIGIN/../lib" BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS kximg RUNTIME DESTINATION bin)
install(TARGETS kxtav EXPORT kxtavTargets LIBRARY DESTINATION lib)
install(TARGETS pixar_plugin LIBRARY DESTINATION lib/kxtav/plug-ins)
if(TARGET pixar_imageio)
  # the OpenImageIO plug-in finds libkxtav two levels up, and the host then
  # finds its plug-ins and catalog beside that library
  set_target_properties(pixar_imageio PROPERTIES INSTALL_RPATH "\$ORIGIN/../..")
  install(TARGETS pixar_imageio LIBRARY DESTINATION lib/kxtav/imageio)
endif()

install(FILES
  ${PROJECT_SOURCE_DIR}/include/kx_host.h
  ${PROJECT_SOURCE_DIR}/include/kx_error.h
  ${PROJECT_SOURCE_DIR}/include/kx_fmt.h
  ${PROJECT_SOURCE_DIR}/include/kx_tav.h
  ${PROJECT_SOURCE_DIR}/include/kx_cstandard.h
  DESTINATION include/kestrelix)
# the generated headers with the host's texts alone: the library defines
# no other
install(FILES
  ${KX_GEN_INSTALL_DIR}/kx_stderr.h ${KX_GEN_INSTALL_DIR}/tav_errors.h ${KX_GEN_INSTALL_DIR}/tav_literals.h
  DESTINATION include/kestrelix/GENSRC)

install(FILES ${KX_CATALOG} DESTINATION share/kxtav)
install(FILES ${PROJECT_SOURCE_DIR}/docs/kximg.1 DESTINATION share/man/man1)

# The .pc file names the prefix given to `cmake --install --prefix`, which
# is only known at install time. Each prefix gets its own staging file so
# that two installs of one build tree do not race on it.
install(CODE "
  string(MD5 kx_pc_tag \"\${CMAKE_INSTALL_PREFIX}\")
  set(kx_pc_stage \"${PROJECT_BINARY_DIR}/pkgconfig/kxtav-\${kx_pc_tag}.pc\")
  set(KX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KX_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/kxtav.pc.in\" \"\${kx_pc_stage}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/pkgconfig\" TYPE FILE
       RENAME kxtav.pc FILES \"\${kx_pc_stage}\")
")

# find_package(kxtav CONFIG): the imported target kxtav::kxtav (the library
# with its include directory) and the directories of the plug-ins and the
# catalog, all relative to where the package files are found
include(CMakePackageConfigHelpers)
set(KX_CMAKE_DIR lib/cmake/kxtav)
set(KX_INSTALL_PLUGIN_DIR lib/kxtav/plug-ins)
set(KX_INSTALL_CATALOG share/kxtav/kxtav.cat)
install(EXPORT kxtavTargets NAMESPACE kxtav:: DESTINATION ${KX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kxtavConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/kxtavConfig.cmake
  INSTALL_DESTINATION ${KX_CMAKE_DIR}
  PATH_VARS KX_INSTALL_PLUGIN_DIR KX_INSTALL_CATALOG)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/kxtavConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/kxtavConfig.cmake ${PROJECT_BINARY_DIR}/cmake/kxtavConfigVersion.cmake
  DESTINATION ${KX_CMAKE_DIR})
