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
#   share/kxtav/kxtav.cat
#   share/man/man1/kximg.1

# the build tree has the same bin/ and lib/, so the tool is linked with its
# installed RUNPATH there too: the loader then searches one directory for the
# libraries, where the build tree's own path came with an empty entry, the
# current directory, searched for every library the tool needs
set_target_properties(kximg PROPERTIES INSTALL_RPATH "\$ORIGIN/../lib" BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS kximg RUNTIME DESTINATION bin)
install(TARGETS kxtav LIBRARY DESTINATION lib)
install(TARGETS pixar_plugin LIBRARY DESTINATION lib/kxtav/plug-ins)
if(TARGET pixar_imageio)
  # the OpenImageIO plug-in finds libkxtav two levels up, and the host then
  # finds its plug-ins and catalog beside that library
  set_target_properties(pixar_imageio PROPERTIES INSTALL_RPATH "\$ORIGIN/../..")
  install(TARGETS pixar_imageio LIBRARY DESTINATION lib/kxtav/imageio)
endif()

install(FILES
  ${CMAKE_SOURCE_DIR}/include/kx_host.h
  ${CMAKE_SOURCE_DIR}/include/kx_error.h
  ${CMAKE_SOURCE_DIR}/include/kx_fmt.h
  ${CMAKE_SOURCE_DIR}/include/kx_tav.h
  ${CMAKE_SOURCE_DIR}/include/kx_cstandard.h
  DESTINATION include/kestrelix)
install(FILES
  ${KX_GEN_DIR}/kx_stderr.h ${KX_GEN_DIR}/tav_errors.h ${KX_GEN_DIR}/tav_literals.h
  DESTINATION include/kestrelix/GENSRC)

install(FILES ${KX_CATALOG} DESTINATION share/kxtav)
install(FILES ${CMAKE_SOURCE_DIR}/docs/kximg.1 DESTINATION share/man/man1)

# The .pc file names the prefix given to `cmake --install --prefix`, which
# is only known at install time. Each prefix gets its own staging file so
# that two installs of one build tree do not race on it.
install(CODE "
  string(MD5 kx_pc_tag \"\${CMAKE_INSTALL_PREFIX}\")
  set(kx_pc_stage \"${CMAKE_BINARY_DIR}/pkgconfig/kxtav-\${kx_pc_tag}.pc\")
  set(KX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KX_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/kxtav.pc.in\" \"\${kx_pc_stage}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/pkgconfig\" TYPE FILE
       RENAME kxtav.pc FILES \"\${kx_pc_stage}\")
")

# The desktop integrations:
#   lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-pixar.so
#                                  (gdk-pixbuf's own loader directory below its
#                                  prefix, taken below ours: with the prefix
#                                  /usr, where gdk-pixbuf looks); RUNPATH up to lib/
#   share/mime/packages/kestrelix-pixar-pic.xml
#   share/thumbnailers/kestrelix-pixar-pic.thumbnailer
#   lib/python3/dist-packages/kestrelix/   where Debian's python3 looks for the prefix /usr
# An install without DESTDIR also registers the loader and the MIME type:
# with gdk-pixbuf's prefix, in gdk-pixbuf's loader cache; with another, in a
# cache of the system's loaders and this one at the same place below the
# prefix, for GDK_PIXBUF_MODULE_FILE. A package (DESTDIR) leaves that to the
# triggers of gdk-pixbuf and shared-mime-info.
if(TARGET pixbufloader_pixar)
  set_target_properties(pixbufloader_pixar PROPERTIES INSTALL_RPATH "${KX_PIXBUF_LOADER_RPATH}")
  install(TARGETS pixbufloader_pixar LIBRARY DESTINATION ${KX_PIXBUF_LOADER_SUBDIR})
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
  ")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/desktop/mime/kestrelix-pixar-pic.xml DESTINATION share/mime/packages)
install(FILES ${CMAKE_SOURCE_DIR}/desktop/mime/kestrelix-pixar-pic.thumbnailer DESTINATION share/thumbnailers)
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
  ")
endif()

install(FILES
  ${CMAKE_SOURCE_DIR}/python/kestrelix/__init__.py
  ${CMAKE_SOURCE_DIR}/python/kestrelix/_host.py
  ${CMAKE_SOURCE_DIR}/python/kestrelix/_pixels.py
  DESTINATION lib/python3/dist-packages/kestrelix)
