# cpack -G DEB (make package): the Debian packages of the build tree, which a
# user installs with apt install ./FILE.deb:
#   libkxtav1      the host library, the Pixar plug-in and the catalog
#   libkxtav-dev   the headers, libkxtav.so, the pkg-config and CMake files
#   kximg          the tool and its manual page
#   kxtav-imageio  the OpenImageIO plug-in (where OpenImageIO is installed)
#   kxtav-desktop  the gdk-pixbuf loader, the MIME definition and the
#                  thumbnailer entry (where gdk-pixbuf is installed)
#   python3-kestrelix  the Python package for Pillow (Architecture: all)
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

if(TARGET pixbufloader_pixar)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kxtav-desktop)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "libkxtav1 (= ${kx_deb_version})")
  # the programs that make thumbnails by the entry, and the database the
  # MIME definition goes into
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "libgdk-pixbuf2.0-bin, shared-mime-info")
  # gdk-pixbuf's loader cache and shared-mime-info's database are made again
  # by their own packages' triggers on the directories these files go to,
  # when dpkg unpacks or removes them. The loader is activated once more
  # when this package is configured: the cache is made by loading every
  # loader, and only then is libkxtav1, which this one needs, sure to be
  # there (as Debian's own loader packages do it).
  file(WRITE ${PROJECT_BINARY_DIR}/deb/desktop/triggers
    "activate-noawait ${CPACK_PACKAGING_INSTALL_PREFIX}/${KX_PIXBUF_LOADER_SUBDIR}\n")
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/desktop/triggers)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "Pixar picture files in GTK image viewers and file managers
libpixbufloader-pixar.so lets gdk-pixbuf, and with it eog, every GTK program
and gdk-pixbuf-thumbnailer, read Pixar picture files (.pic) through libkxtav
and its Pixar plug-in. The package also holds the MIME type
image/x-pixar-pic, recognised by the file's magic number, and the
thumbnailer entry with which file managers make the files' thumbnails.")
endif()

# plain Python over libkxtav through ctypes: one package for every Python 3,
# compiled and cleaned by the maintainer scripts as Debian's python3 does it
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kestrelix)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# an arch:all package cannot ask for one exact build of an arch:any one
# (binNMUs): any libkxtav of this soname from this version on
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy, python3-pil, libkxtav1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/deb/python3-kestrelix/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/python3-kestrelix/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Pixar picture files in Pillow, the Python imaging library
import kestrelix teaches Pillow to read and write Pixar picture files (.pic):
Image.open gives mode RGB or RGBA, save writes one, and what reads through
Pillow (numpy, imageio) reads them too. Every pixel is decoded and encoded
by libkxtav and its Pixar plug-in, reached through ctypes.")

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
