# The token of a build's korvcmd: the first 16 bytes of a SHA-256 over its
# objects, so that korvcmd's file and the korvanus that links in the same
# objects carry the same one, and a korvcmd of other code another.
# cmake -DOBJECTS=<file naming the objects, one a line> -DOUT=<header> -P korvcmd_token.cmake
file(STRINGS ${OBJECTS} objects)
set(hashes "")
foreach(object IN LISTS objects)
  file(SHA256 ${object} hash)
  string(APPEND hashes ${hash})
endforeach()
string(SHA256 token "${hashes}")
string(SUBSTRING ${token} 0 32 token)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes ${token})
set(text "// Made by the build from korvcmd's objects.\n#define KORVCMD_TOKEN {${bytes}}\n")
# Left alone when the same, so that what includes it is not built again.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} ${text})
endif()
