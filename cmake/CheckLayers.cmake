# Fails when an include runs up a floor, or up or across the capability folders of a floor.
# The floors, from the ground up:
#   base/ -> libpinpad/ -> sdk/ -> binding/
# and inside them, from the ground up (folders on one line are side by side):
#   libpinpad/  codec -> link -> session -> service
#   sdk/        api -> runtime -> journal -> terminal, gateway -> flow -> dispatch
# A file may include headers of its own folder, of the folders below it and of the floors below
# it only. Folders side by side never include each other (the terminal and the gateway know
# nothing of one another), and the folders above them (flow, dispatch) see them only through
# their interfaces (*interface.h). A header is placed where a file of that name is.
# Run with: cmake -DROOT=<source dir> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
set(_floors base libpinpad sdk binding)
set(_folders_libpinpad codec link session service)
set(_levels_libpinpad 0 1 2 3)
set(_folders_sdk api runtime journal terminal gateway flow dispatch)
set(_levels_sdk 0 1 2 3 3 4 5)
set(_interfaces_only_sdk terminal gateway) # what flow and dispatch may include of them
set(_interfaces_only_libpinpad "")

set(_level 0)
foreach(floor IN LISTS _floors)
  file(GLOB_RECURSE _files ${ROOT}/${floor}/*.h ${ROOT}/${floor}/*.cpp ${ROOT}/${floor}/*.def)
  set(_files_${floor} ${_files})
  foreach(f IN LISTS _files)
    get_filename_component(_name ${f} NAME)
    set(_owner_${_name} ${_level})
    set(_ownerfloor_${_name} ${floor})
    # The capability folder: the first folder under the floor, when the floor has them.
    set(_folder "")
    if(DEFINED _folders_${floor})
      file(RELATIVE_PATH _inside ${ROOT}/${floor} ${f})
      string(REGEX MATCH "^[^/]+/" _folder "${_inside}")
      string(REGEX REPLACE "/$" "" _folder "${_folder}")
    endif()
    set(_folderof_${_name} "${_folder}")
    set(_folderof_${f} "${_folder}")
  endforeach()
  set(_level_${floor} ${_level})
  math(EXPR _level "${_level} + 1")
endforeach()

# The level of FOLDER on FLOOR, or -1 for a folder the table does not name.
function(folder_level floor folder out)
  list(FIND _folders_${floor} "${folder}" _i)
  if(_i LESS 0)
    set(${out} -1 PARENT_SCOPE)
  else()
    list(GET _levels_${floor} ${_i} _l)
    set(${out} ${_l} PARENT_SCOPE)
  endif()
endfunction()

set(_bad "")
foreach(floor IN LISTS _floors)
  foreach(f IN LISTS _files_${floor})
    file(RELATIVE_PATH _rel ${ROOT} ${f})
    set(_from "${_folderof_${f}}")
    if(DEFINED _folders_${floor})
      folder_level(${floor} "${_from}" _fromlevel)
      if(_fromlevel LESS 0 AND NOT _rel MATCHES "^sdk/library/")
        string(APPEND _bad "\n  ${_rel} is in no capability folder of ${floor}/")
      endif()
    endif()
    file(STRINGS ${f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _inc "${line}")
      get_filename_component(_incname "${_inc}" NAME)
      if(NOT DEFINED _owner_${_incname})
        continue()
      endif()
      if(_owner_${_incname} GREATER _level_${floor})
        string(APPEND _bad "\n  ${_rel} includes ${_inc} (${_ownerfloor_${_incname}}/)")
        continue()
      endif()
      set(_to "${_folderof_${_incname}}")
      if(NOT _ownerfloor_${_incname} STREQUAL floor OR _to STREQUAL _from OR _from STREQUAL ""
         OR NOT DEFINED _folders_${floor})
        continue()
      endif()
      folder_level(${floor} "${_to}" _tolevel)
      if(_tolevel GREATER _fromlevel)
        string(APPEND _bad "\n  ${_rel} includes ${_inc} (${floor}/${_to}/ is above ${floor}/${_from}/)")
      elseif(_tolevel EQUAL _fromlevel)
        string(APPEND _bad "\n  ${_rel} includes ${_inc} (${floor}/${_to}/ is beside ${floor}/${_from}/)")
      elseif(_to IN_LIST _interfaces_only_${floor} AND NOT _incname MATCHES "interface\\.h$")
        string(APPEND _bad "\n  ${_rel} includes ${_inc} (only the interfaces of ${floor}/${_to}/)")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "Includes that run up a floor or across its folders:${_bad}")
endif()
