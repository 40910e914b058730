# SPDX-License-Identifier: AGPL-3.0-or-later
# Fails when a file of the server includes a header of a layer above its own, or a library that its
# layer must not need, and when the viewer's side includes anything of the server. Run as a test:
# cmake -DSERVER_DIR=<this folder> -P LayerCheck.cmake
#
# The layers, lowest first; a file may include headers of its own layer and of those below it. The
# entry point and the bus's pump, at the folder's root, are above them all.
set(layers engine render view document automation)

if(NOT SERVER_DIR)
  message(FATAL_ERROR "LayerCheck.cmake needs -DSERVER_DIR=<the server's folder>")
endif()

set(faults "")
file(GLOB_RECURSE sources RELATIVE "${SERVER_DIR}" "${SERVER_DIR}/*.h" "${SERVER_DIR}/*.cpp")
foreach(source IN LISTS sources)
  if(source MATCHES "^([^/]+)/")
    set(layer "${CMAKE_MATCH_1}")
    list(FIND layers "${layer}" rank)
    if(rank EQUAL -1)
      string(APPEND faults "  ${source}: the folder '${layer}' is no layer (add it to LayerCheck.cmake in its place)\n")
      continue()
    endif()
  else()
    set(layer "")
    list(LENGTH layers rank)
  endif()

  file(STRINGS "${SERVER_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
    if(header MATCHES "^server/([^/]+)/")
      set(other "${CMAKE_MATCH_1}")
      list(FIND layers "${other}" other_rank)
      if(other_rank EQUAL -1)
        string(APPEND faults "  ${source}: includes ${header}, of no layer\n")
      elseif(other_rank GREATER rank)
        string(APPEND faults "  ${source}: includes ${header}, of the layer above ('${other}' over '${layer}')\n")
      endif()
    elseif(header MATCHES "^server/[^/]+$" AND NOT layer STREQUAL "")
      string(APPEND faults "  ${source}: includes ${header}, of the entry point above every layer\n")
    endif()
    # Only the engine's backend knows MuPDF's documents; the view paints its window with MuPDF's
    # pixmaps and draw device in one file, which draws no document. The engine knows nothing of
    # Qt, and nothing in the server knows Qt Gui: the view is drawn on xcb.
    if(header MATCHES "^mupdf/" AND NOT layer STREQUAL "engine" AND NOT source STREQUAL "view/ViewPaint.cpp")
      string(APPEND faults "  ${source}: includes ${header}: MuPDF belongs to the engine alone\n")
    endif()
    if(header MATCHES "^(QtGui/|QGuiApplication|QWindow|QBackingStore|QPainter|QImage|QPixmap|QColor|QScreen|QKeyEvent|QMouseEvent|QWheelEvent|QFont|QAccessible|QCursor)")
      string(APPEND faults "  ${source}: includes ${header}: the server builds without Qt Gui\n")
    endif()
    if(layer STREQUAL "engine" AND header MATCHES "^(Q|qt|Qt)")
      string(APPEND faults "  ${source}: includes ${header}: the engine builds without Qt\n")
    endif()
  endforeach()
endforeach()

# The viewer, its tests, the runtime and the interfaces' declarations include nothing of the
# server: they share only platform/com and Imports with it.
get_filename_component(root "${SERVER_DIR}/.." ABSOLUTE)
foreach(folder app Imports platform tests/app)
  file(GLOB_RECURSE outside RELATIVE "${root}" "${root}/${folder}/*.h" "${root}/${folder}/*.cpp")
  foreach(source IN LISTS outside)
    file(STRINGS "${root}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"server/")
    foreach(line IN LISTS includes)
      string(APPEND faults "  ${source}: ${line}: the viewer's side must include nothing of the server\n")
    endforeach()
  endforeach()
endforeach()

list(LENGTH sources count)
if(faults)
  message(FATAL_ERROR "The server's layers are crossed:\n${faults}")
endif()
message(STATUS "${count} files of the server, each including only its own layer and those below")
