# cpack -G DEB (make package): the Debian packages of the build tree, which a
# user installs with apt install ./FILE.deb:
#   libkxtav1      the host library, the Pixar plug-in and the catalog
#   libkxtav-dev   the headers, libkxtav.so, the pkg-config and CMake files
#   kximg          the tool and its manual page
#   kxtav-imageio  the OpenImageIO plug-in (where OpenImageIO is installed)
# Installed into /usr, whose lib/ the loader searches anyway, so nothing
# carries a RUNPATH (cmake/install.cmake), and stripped. The host finds its
# plug-ins and catalog beside libkxtav, as in every installed tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelix-pxr)
set(CPACK_PACKAGE_VENDOR "Kestrelix developers")
set(CPACK_PACKAGE_CONTACT "Kestrelix developers <developers@kestrelix.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# installed with DESTDIR, so that the pkg-config file names the prefix it is
# installed for, /usr, not the staging directory
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libkxtav is in another of these packages: each of them names it itself
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(kx_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_COMPONENTS_ALL lib dev kximg)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkxtav1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# what dpkg-shlibdeps of programs on the library reads, and the loader's
# cache renewed once per dpkg run
get_target_property(kx_soversion kxtav SOVERSION)
file(WRITE ${PROJECT_BINARY_DIR}/deb/lib/shlibs "libkxtav ${kx_soversion} libkxtav1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/deb/lib/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/lib/shlibs ${PROJECT_BINARY_DIR}/deb/lib/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION "host image library that loads image plug-ins, with a Pixar picture plug-in
libkxtav loads image-format plug-ins at run time and moves pictures through
them one scanline at a time. This package holds the library, its Pixar
picture file plug-in (reads and writes .pic files) and its message catalog.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkxtav-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkxtav1 (= ${kx_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "host image library that loads image plug-ins - development files
libkxtav loads image-format plug-ins at run time and moves pictures through
them one scanline at a time. This package holds the headers, the pkg-config
file and the CMake package (find_package(kxtav)) for programs on it.")

set(CPACK_DEBIAN_KXIMG_PACKAGE_NAME kximg)
set(CPACK_DEBIAN_KXIMG_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_KXIMG_PACKAGE_DEPENDS "libkxtav1 (= ${kx_deb_version})")
set(CPACK_COMPONENT_KXIMG_DESCRIPTION "convert, describe and verify Pixar picture files
kximg converts between Pixar picture files (.pic) and PNG, PPM and PAM, one
picture or a numbered frame sequence at a time, tells what a file holds and
checks that an archive decodes, through libkxtav and its Pixar plug-in.")

if(TARGET pixar_imageio)
  list(APPEND CPACK_COMPONENTS_ALL imageio)
  set(CPACK_DEBIAN_IMAGEIO_PACKAGE_NAME kxtav-imageio)
  set(CPACK_DEBIAN_IMAGEIO_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_IMAGEIO_PACKAGE_DEPENDS "libkxtav1 (= ${kx_deb_version})")
  set(CPACK_COMPONENT_IMAGEIO_DESCRIPTION "OpenImageIO plug-in for Pixar picture files
pixar.imageio.so lets every OpenImageIO program (oiiotool, iinfo, maketx,
the Python module) read and write Pixar picture files through libkxtav and
its Pixar plug-in. OpenImageIO finds it through OIIO_LIBRARY_PATH.")
endif()

# each package's copyright and changelog, for the packages alone (a plain
# make install leaves them out)
set(kx_deb_changelog ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz)
add_custom_command(OUTPUT ${kx_deb_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deb
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_CURRENT_LIST_DIR}/deb/changelog ${kx_deb_changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog VERBATIM)
add_custom_target(kx_deb_changelog ALL DEPENDS ${kx_deb_changelog})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${kx_deb_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
