# Checks that the sources under SOURCE_DIR keep the dependency direction of the subsystems:
#   cmake -DSOURCE_DIR=<src> -DORDER=<a;b;...> -DPEERS=<"a,b";...> -DUSES=<from>to;...> -P this file
# ORDER lists the subsystem folders from the bottom up; USES lists every "from>to" link that
# is allowed; each entry of PEERS is one level of subsystems, comma-separated, that include
# none of each other unless USES says so. The target graph already refuses an include of a
# subsystem that a library does not link; this check is the backstop for what the graph
# cannot see:
# - an include of a subsystem that a library reaches only through another one's links;
# - an include that climbs out of its folder with "../";
# - an include of another subsystem's detail/ headers;
# - a folder of sources that is not on the list, or an include of one;
# - a subsystem's CMake file that compiles sources of another folder.
# Every breach is printed; any breach fails.
cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_DIR ORDER PEERS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_include_direction: ${required} is not set")
  endif()
endforeach()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(breaches 0)

macro(breach text)
  message(NOTICE "breach: ${text}")
  math(EXPR breaches "${breaches} + 1")
endmacro()

# The level of each subsystem that has peers.
set(level 0)
foreach(group IN LISTS PEERS)
  string(REPLACE "," ";" members "${group}")
  foreach(member IN LISTS members)
    set(peer_level_${member} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

file(GLOB folders RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder} OR folder IN_LIST ORDER)
    continue()
  endif()
  file(GLOB_RECURSE stray RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.hpp ${SOURCE_DIR}/${folder}/*.cpp
    ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cc)
  if(stray)
    breach("${folder}/ holds sources but is not a subsystem on the list")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cc)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" from ${source})
  if(NOT from IN_LIST ORDER)
    continue()
  endif()
  list(FIND ORDER ${from} from_rank)
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" included "${line}")
    if(included MATCHES "(^|/)\\.\\.(/|$)")
      breach("${source}: includes ${included} by a path that climbs out of its folder; name it from its subsystem")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" to "${included}")
    if(to STREQUAL from OR NOT included MATCHES "/")
      continue()
    endif()
    if(NOT to IN_LIST ORDER)
      if(IS_DIRECTORY ${SOURCE_DIR}/${to})
        breach("${source}: includes ${included}, but ${to} is not a subsystem on the list")
      endif()
      continue()
    endif()
    if(included MATCHES "(^|/)detail/")
      breach("${source}: includes ${included}, a private header of ${to}")
      continue()
    endif()
    if("${from}>${to}" IN_LIST USES)
      continue()
    endif()
    list(FIND ORDER ${to} to_rank)
    if(to_rank GREATER from_rank)
      breach("${source}: includes ${included}, but ${to} is above ${from}")
    elseif(DEFINED peer_level_${from} AND DEFINED peer_level_${to} AND peer_level_${from} EQUAL peer_level_${to})
      breach("${source}: includes ${included}, but ${from} and ${to} are peers and no link between them is stated")
    else()
      breach("${source}: includes ${included}, but ${from} does not use ${to}")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE cmake_files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*/CMakeLists.txt)
foreach(cmake_file IN LISTS cmake_files)
  string(REGEX MATCH "^[^/]+" folder ${cmake_file})
  file(STRINGS ${SOURCE_DIR}/${cmake_file} lines REGEX "\\.\\./|SOURCE_DIR}/src/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" code "${line}")
    # A relative path that climbs out and names a source; other paths (an installed link's
    # target, say) are not sources.
    if(code MATCHES "\\.\\./[^ \t\")]*\\.(cpp|cc|c|hpp|h)([ \t\")]|$)")
      breach("${cmake_file}: names a source outside its folder: ${line}")
    elseif(code MATCHES "(PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)}/src/([^/ \t\")]+)")
      if(NOT CMAKE_MATCH_2 STREQUAL folder)
        breach("${cmake_file}: names a source outside its folder: ${line}")
      endif()
    endif()
  endforeach()
endforeach()

if(breaches GREATER 0)
  message(FATAL_ERROR "${breaches} include(s) or source(s) against the dependency direction")
endif()
message(STATUS "Includes keep the dependency direction")
