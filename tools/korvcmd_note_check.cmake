# Fails the build unless korvcmd's note, with its token, lies in the first
# page of its file: korvanus reads that page alone.
# cmake -DPROGRAM=<korvcmd> -DTOKEN_HEADER=<header> -P korvcmd_note_check.cmake
file(READ ${TOKEN_HEADER} header)
string(REGEX MATCH "{([0-9a-fx,]*)}" _ "${header}")
string(REPLACE "0x" "" token "${CMAKE_MATCH_1}")
string(REPLACE "," "" token "${token}")
# namesz 8, descsz 16, type 1, "KORVCMD\0", the token: little-endian.
set(note "0800000010000000010000004b4f5256434d4400${token}")
file(READ ${PROGRAM} page LIMIT 4096 HEX)
string(FIND "${page}" "${note}" at)
if(at LESS 0)
  message(FATAL_ERROR "${PROGRAM}: its note is not in the first 4096 bytes")
endif()
