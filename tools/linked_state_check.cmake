# Fails the build unless every writable datum of the linked interpreter's
# objects lies in the program's two ranges for them (linked_state.ld.in),
# which each child of korvanus is given afresh, none is thread-local,
# which no range holds, and none in the ranges is one the linker merges
# with other objects' copies (an inline function's, a template's), which
# may be the program's own too. Constants after the start (relocated
# read-only data, the unwinder's reference to its personality routine, the
# profile runtime's counter bias in a coverage build) may lie anywhere.
# cmake -DPROGRAM=<korvanus> -DOBJECTS=<file naming the objects, one a line>
#       -DOBJDUMP=<objdump> -P linked_state_check.cmake
cmake_minimum_required(VERSION 3.20)
function(symbols file out)
  execute_process(COMMAND ${OBJDUMP} -t ${file} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -t ${file} failed")
  endif()
  string(REPLACE ";" "\\;" table "${table}")
  string(REPLACE "\n" ";" table "${table}")
  set(${out} "${table}" PARENT_SCOPE)
endfunction()

# "address flags section<TAB>size name": the data objects, as "section name".
set(entry "^[0-9a-f]+ ......O ([^\t ]+)\t[0-9a-f]+ +(\\.hidden )?(.+)$")
# Those in the ranges that are weak or unique, as "name".
set(merged "^[0-9a-f]+ (.)(.)....O \\.(data|bss)\\.linked\t[0-9a-f]+ +(\\.hidden )?(.+)$")
set(writable "^\\.(data|bss)(\\.|$)")
set(constantName "^(DW\\.ref\\.|__llvm_profile_counter_bias$)")
set(constant "^\\.data\\.rel\\.ro")

symbols(${PROGRAM} program)
set(outside "")
set(ranges 0)
foreach(line IN LISTS program)
  if(line MATCHES " (linked_data_start|linked_bss_start)$")
    math(EXPR ranges "${ranges} + 1")
  endif()
  if(line MATCHES "${entry}")
    set(name ${CMAKE_MATCH_3})
    if(NOT CMAKE_MATCH_1 MATCHES "^\\.(data|bss)\\.linked$")
      list(APPEND outside "${name}")
    endif()
  endif()
  if(line MATCHES "${merged}")
    set(name ${CMAKE_MATCH_5})
    if((CMAKE_MATCH_1 STREQUAL "u" OR CMAKE_MATCH_2 STREQUAL "w") AND
       NOT name MATCHES "${constantName}")
      message(FATAL_ERROR "${PROGRAM}: ${name} in the linked interpreter's ranges is one copy for "
                          "every object that defines it, which may be the program's own too: make "
                          "it the interpreter's alone (a function or datum of its own)")
    endif()
  endif()
endforeach()
if(NOT ranges EQUAL 2)
  message(FATAL_ERROR "${PROGRAM}: the linked interpreter's data have no ranges")
endif()

file(STRINGS ${OBJECTS} objects)
foreach(object IN LISTS objects)
  execute_process(COMMAND ${OBJDUMP} -h ${object} OUTPUT_VARIABLE sections)
  if(sections MATCHES " \\.t(data|bss)")
    message(FATAL_ERROR "${object}: thread-local data, which no child is given afresh")
  endif()
  symbols(${object} table)
  foreach(line IN LISTS table)
    if(NOT line MATCHES "${entry}")
      continue()
    endif()
    set(section ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_3})
    if(NOT section MATCHES "${writable}" OR section MATCHES "${constant}"
       OR name MATCHES "${constantName}")
      continue()
    endif()
    if(name IN_LIST outside)
      message(FATAL_ERROR "${PROGRAM}: ${name} of ${object} lies outside the linked interpreter's ranges")
    endif()
  endforeach()
endforeach()
