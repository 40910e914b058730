# SPDX-License-Identifier: AGPL-3.0-or-later
# Finds MuPDF's static libraries and headers and offers them as the imported target MuPDF::MuPDF.
#
# Debian ships MuPDF only as static archives, and its mupdf.pc declares none of the libraries that
# those archives need, so the link line is spelled out here instead of taken from pkg-config.

include(FindPackageHandleStandardArgs)

find_path(MuPDF_INCLUDE_DIR NAMES mupdf/fitz.h)
find_library(MuPDF_LIBRARY NAMES libmupdf.a mupdf)
find_library(MuPDF_THIRD_LIBRARY NAMES libmupdf-third.a mupdf-third)

set(_mupdf_dependency_names mujs gumbo openjp2 jbig2dec jpeg harfbuzz freetype z m)
set(_mupdf_dependency_vars)
foreach(_name IN LISTS _mupdf_dependency_names)
  string(MAKE_C_IDENTIFIER "MuPDF_DEP_${_name}" _var)
  find_library(${_var} NAMES ${_name})
  list(APPEND _mupdf_dependency_vars ${_var})
endforeach()

if(MuPDF_INCLUDE_DIR AND EXISTS "${MuPDF_INCLUDE_DIR}/mupdf/fitz/version.h")
  file(STRINGS "${MuPDF_INCLUDE_DIR}/mupdf/fitz/version.h" _mupdf_version_line
       REGEX "^#define FZ_VERSION \"[^\"]+\"")
  string(REGEX REPLACE "^#define FZ_VERSION \"([^\"]+)\".*" "\\1" MuPDF_VERSION "${_mupdf_version_line}")
endif()

find_package_handle_standard_args(MuPDF
  REQUIRED_VARS MuPDF_LIBRARY MuPDF_THIRD_LIBRARY MuPDF_INCLUDE_DIR ${_mupdf_dependency_vars}
  VERSION_VAR MuPDF_VERSION)

if(MuPDF_FOUND AND NOT TARGET MuPDF::MuPDF)
  find_package(Threads REQUIRED)
  set(_mupdf_link_libraries "${MuPDF_THIRD_LIBRARY}")
  foreach(_var IN LISTS _mupdf_dependency_vars)
    list(APPEND _mupdf_link_libraries "${${_var}}")
  endforeach()
  list(APPEND _mupdf_link_libraries Threads::Threads)

  add_library(MuPDF::MuPDF STATIC IMPORTED)
  set_target_properties(MuPDF::MuPDF PROPERTIES
    IMPORTED_LOCATION "${MuPDF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MuPDF_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${_mupdf_link_libraries}")
endif()

mark_as_advanced(MuPDF_INCLUDE_DIR MuPDF_LIBRARY MuPDF_THIRD_LIBRARY ${_mupdf_dependency_vars})
