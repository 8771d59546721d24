# make install PREFIX=...: the tool, the host library with its headers,
# pkg-config file and CMake package, the catalog, the plug-ins and the
# manual page, in the standard directories (GNUInstallDirs: lib under
# /usr/local, the multiarch lib/x86_64-linux-gnu under /usr). The host finds
# its plug-ins and catalog relative to the tool and to libkxtav.so, and
# else where the build was configured to install them (KX_INSTALL_DEFAULTS):
#   bin/kximg                      RUNPATH $ORIGIN/../lib
#   lib/libkxtav.so*               catalog at ../share/kxtav/kxtav.cat
#   lib/kxtav/plug-ins/Pixar       found from the library: kxtav/plug-ins
#   lib/kxtav/imageio/pixar.imageio.so  for OIIO_LIBRARY_PATH; RUNPATH $ORIGIN/../..
#   include/kestrelix/             kx_host.h and what it includes
#   lib/pkgconfig/kxtav.pc
#   lib/cmake/kxtav/               kxtavConfig.cmake for find_package(kxtav)
#   share/kxtav/kxtav.cat
#   share/man/man1/kximg.1.gz
# Into a directory that the loader searches anyway (/usr/lib and the
# multiarch one: a distribution's packages, cmake/package.cmake) nothing
# gets a RUNPATH. The components are the packages' parts: lib (the library,
# the Pixar plug-in, the catalog), dev, kximg, imageio, desktop (the
# gdk-pixbuf loader, the MIME definition, the thumbnailer entry) and python.

# The loader's own directories: the run paths below are needed only when
# the library is installed elsewhere. The prefix is known only at install
# time (cmake --install --prefix, cpack), so the check runs then. file is
# the installed file (relative to the prefix), tree the run path it was
# linked with, installed the one it gets outside the loader's directories.
set(kx_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND kx_system_libdirs /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
function(kx_installed_runpath file component tree installed)
  install(CODE "
    set(kx_system_libdirs \"${kx_system_libdirs}\")
    set(kx_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\")
    get_filename_component(kx_libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\" ABSOLUTE)
    list(FIND kx_system_libdirs \"\${kx_libdir}\" kx_at)
    if(NOT kx_at EQUAL -1)
      file(RPATH_REMOVE FILE \"\${kx_file}\")
    elseif(NOT \"${tree}\" STREQUAL \"${installed}\")
      file(RPATH_CHANGE FILE \"\${kx_file}\" OLD_RPATH \"${tree}\" NEW_RPATH \"${installed}\")
    endif()
  " COMPONENT ${component})
endfunction()
# shared objects are read, not run
set(KX_LIBRARY_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The build tree has bin/ and lib/, so the tool is linked with a run path
# relative to itself there too, $ORIGIN/../lib: the loader then searches one
# directory for the libraries, where the build tree's own path came with an
# empty entry, the current directory, searched for every library the tool
# needs. Where the installed libdir is another (lib64, a multiarch one), the
# installed run path follows it, so that the install has room to put it in.
file(RELATIVE_PATH kx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(kx_runpath "\$ORIGIN/${kx_bin_to_lib}")
set(kx_tree_runpath "\$ORIGIN/../lib")
if(NOT kx_runpath STREQUAL kx_tree_runpath)
  string(APPEND kx_tree_runpath ":${kx_runpath}")
endif()
set_target_properties(kximg PROPERTIES INSTALL_RPATH "${kx_tree_runpath}" BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS kximg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kximg)
kx_installed_runpath(${CMAKE_INSTALL_BINDIR}/kximg kximg "${kx_tree_runpath}" "${kx_runpath}")
install(TARGETS kxtav EXPORT kxtavTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${KX_LIBRARY_PERMISSIONS}
  COMPONENT lib NAMELINK_COMPONENT dev)
install(TARGETS pixar_plugin LIBRARY DESTINATION ${KX_INSTALL_PLUGIN_DIR}
  PERMISSIONS ${KX_LIBRARY_PERMISSIONS} COMPONENT lib)
if(TARGET pixar_imageio)
  # the OpenImageIO plug-in finds libkxtav two levels up, and the host then
  # finds its plug-ins and catalog beside that library
  set_target_properties(pixar_imageio PROPERTIES INSTALL_RPATH "\$ORIGIN/../..")
  install(TARGETS pixar_imageio LIBRARY DESTINATION ${KX_INSTALL_IMAGEIO_DIR}
    PERMISSIONS ${KX_LIBRARY_PERMISSIONS} COMPONENT imageio)
  kx_installed_runpath(${KX_INSTALL_IMAGEIO_DIR}/pixar.imageio.so imageio "\$ORIGIN/../.." "\$ORIGIN/../..")
endif()

install(FILES
  ${PROJECT_SOURCE_DIR}/include/kx_host.h
  ${PROJECT_SOURCE_DIR}/include/kx_error.h
  ${PROJECT_SOURCE_DIR}/include/kx_fmt.h
  ${PROJECT_SOURCE_DIR}/include/kx_tav.h
  ${PROJECT_SOURCE_DIR}/include/kx_cstandard.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrelix COMPONENT dev)
# the generated headers with the host's texts alone: the library defines
# no other
install(FILES
  ${KX_GEN_INSTALL_DIR}/kx_stderr.h ${KX_GEN_INSTALL_DIR}/tav_errors.h ${KX_GEN_INSTALL_DIR}/tav_literals.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrelix/GENSRC COMPONENT dev)

get_filename_component(kx_catalog_dir ${KX_INSTALL_CATALOG} DIRECTORY)
install(FILES ${KX_CATALOG} DESTINATION ${kx_catalog_dir} COMPONENT lib)
# the manual page compressed, as man reads it and a distribution ships it
set(KX_MANPAGE ${PROJECT_BINARY_DIR}/share/man/man1/kximg.1.gz)
add_custom_command(OUTPUT ${KX_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/man/man1
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/docs/kximg.1 ${KX_MANPAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/kximg.1
  COMMENT "Compressing the manual page" VERBATIM)
add_custom_target(kx_manpage ALL DEPENDS ${KX_MANPAGE})
install(FILES ${KX_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kximg)

# The .pc file names the prefix given to `cmake --install --prefix`, which
# is only known at install time. Each prefix gets its own staging file so
# that two installs of one build tree do not race on it.
install(CODE "
  string(MD5 kx_pc_tag \"\${CMAKE_INSTALL_PREFIX}\")
  set(kx_pc_stage \"${PROJECT_BINARY_DIR}/pkgconfig/kxtav-\${kx_pc_tag}.pc\")
  set(KX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KX_PC_VERSION \"${PROJECT_VERSION}\")
  set(KX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KX_PC_PLUGIN_DIR \"${KX_INSTALL_PLUGIN_DIR}\")
  set(KX_PC_CATALOG \"${KX_INSTALL_CATALOG}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/kxtav.pc.in\" \"\${kx_pc_stage}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       RENAME kxtav.pc FILES \"\${kx_pc_stage}\")
" COMPONENT dev)

# find_package(kxtav CONFIG): the imported target kxtav::kxtav (the library
# with its include directory) and the directories of the plug-ins and the
# catalog, all relative to where the package files are found
include(CMakePackageConfigHelpers)
set(KX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kxtav)
install(EXPORT kxtavTargets NAMESPACE kxtav:: DESTINATION ${KX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kxtavConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/kxtavConfig.cmake
  INSTALL_DESTINATION ${KX_CMAKE_DIR}
  PATH_VARS KX_INSTALL_PLUGIN_DIR KX_INSTALL_CATALOG)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/kxtavConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/kxtavConfig.cmake ${PROJECT_BINARY_DIR}/cmake/kxtavConfigVersion.cmake
  DESTINATION ${KX_CMAKE_DIR} COMPONENT dev)

# The desktop integrations:
#   lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-pixar.so
#                                  (gdk-pixbuf's own loader directory below its
#                                  prefix, taken below ours: with the prefix
#                                  /usr, where gdk-pixbuf looks); RUNPATH up to lib/,
#                                  none where the libdir is one the loader searches
#   share/mime/packages/kestrelix-pixar-pic.xml
#   share/thumbnailers/kestrelix-pixar-pic.thumbnailer
#   (these three: component desktop)
#   lib/python3/dist-packages/kestrelix/   where Debian's python3 looks for the prefix /usr
#                                  (component python)
# An install without DESTDIR also registers the loader and the MIME type:
# with gdk-pixbuf's prefix, in gdk-pixbuf's loader cache; with another, in a
# cache of the system's loaders and this one at the same place below the
# prefix, for GDK_PIXBUF_MODULE_FILE. A package (DESTDIR) leaves that to the
# triggers of gdk-pixbuf and shared-mime-info.
if(TARGET pixbufloader_pixar)
  set_target_properties(pixbufloader_pixar PROPERTIES INSTALL_RPATH "${KX_PIXBUF_LOADER_RPATH}")
  install(TARGETS pixbufloader_pixar LIBRARY DESTINATION ${KX_PIXBUF_LOADER_SUBDIR}
    PERMISSIONS ${KX_LIBRARY_PERMISSIONS} COMPONENT desktop)
  kx_installed_runpath(${KX_PIXBUF_LOADER_SUBDIR}/$<TARGET_FILE_NAME:pixbufloader_pixar> desktop
    "${KX_PIXBUF_LOADER_RPATH}" "${KX_PIXBUF_LOADER_RPATH}")
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      set(loader \"\${CMAKE_INSTALL_PREFIX}/${KX_PIXBUF_LOADER_SUBDIR}/$<TARGET_FILE_NAME:pixbufloader_pixar>\")
      get_filename_component(cache_dir \"\${CMAKE_INSTALL_PREFIX}/${KX_PIXBUF_LOADER_SUBDIR}\" DIRECTORY)
      if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${KX_PIXBUF_PREFIX}\")
        execute_process(COMMAND \"${KX_PIXBUF_QUERY_LOADERS}\" --update-cache RESULT_VARIABLE rc)
      else()
        file(GLOB system_loaders \"${KX_PIXBUF_SYSTEM_MODULEDIR}/*.so\")
        execute_process(COMMAND \"${KX_PIXBUF_QUERY_LOADERS}\" \${system_loaders} \"\${loader}\"
                        OUTPUT_FILE \"\${cache_dir}/loaders.cache\" RESULT_VARIABLE rc ERROR_QUIET)
      endif()
      if(rc EQUAL 0)
        message(STATUS \"Registered: \${loader} in \${cache_dir}/loaders.cache\")
      else()
        message(WARNING \"gdk-pixbuf-query-loaders failed (\${rc}): the loader is not registered\")
      endif()
    endif()
  " COMPONENT desktop)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/desktop/mime/kestrelix-pixar-pic.xml DESTINATION share/mime/packages
  COMPONENT desktop)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/mime/kestrelix-pixar-pic.thumbnailer DESTINATION share/thumbnailers
  COMPONENT desktop)
find_program(KX_UPDATE_MIME_DATABASE update-mime-database)
if(KX_UPDATE_MIME_DATABASE)
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      execute_process(COMMAND \"${KX_UPDATE_MIME_DATABASE}\" \"\${CMAKE_INSTALL_PREFIX}/share/mime\"
                      RESULT_VARIABLE rc ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(WARNING \"update-mime-database failed (\${rc}): the MIME type is not registered\")
      endif()
    endif()
  " COMPONENT desktop)
endif()

install(FILES
  ${PROJECT_SOURCE_DIR}/python/kestrelix/__init__.py
  ${PROJECT_SOURCE_DIR}/python/kestrelix/_host.py
  ${PROJECT_SOURCE_DIR}/python/kestrelix/_pixels.py
  DESTINATION lib/python3/dist-packages/kestrelix COMPONENT python)
# its texts as the message table gives them (python/kestrelix/_texts.py is
# the copy for pip)
install(FILES ${KX_GEN_DIR}/kx_texts_python.py DESTINATION lib/python3/dist-packages/kestrelix
  RENAME _texts.py COMPONENT python)
