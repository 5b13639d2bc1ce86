# KORVANUS.COM and KORVCMD.COM: the same core, compiled by the host's g++ for
# 16-bit real mode (-m16) without any library, and linked (with link-time
# optimisation across the files) into .COM files by our own start-up code
# and linker script.
enable_language(ASM)

set(DOS_FLAGS
  -m16 -march=i386 -Oz -malign-data=abi -fno-jump-tables -finline-limit=1 -ffreestanding -fno-exceptions -fno-rtti -fno-pic
  -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics
  -nostdlib -ffunction-sections -fdata-sections
  -mpreferred-stack-boundary=2 -mregparm=3 -freg-struct-return -fomit-frame-pointer -flto)

set(DOS_DIR ${PROJECT_SOURCE_DIR}/src/platform/dos)

add_library(dos_machine OBJECT ${DOS_DIR}/start.S ${DOS_DIR}/machine.S)
target_compile_options(dos_machine PRIVATE -m32)

add_library(dos_platform OBJECT ${DOS_DIR}/dos_platform.cpp ${DOS_DIR}/libc.cpp)
set(MAIN_DIR ${PROJECT_SOURCE_DIR}/src/main)
add_library(dos_core OBJECT ${KORVANUS_CORE_SOURCES} ${MAIN_DIR}/dos_korvanus.cpp)
add_library(dos_korvcmd OBJECT ${KORVCMD_CORE_SOURCES} ${MAIN_DIR}/dos_korvcmd.cpp)

# C++ objects for the .COM files: the DOS flags, the core's and the DOS
# platform's headers.
function(dos_objects)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${DOS_FLAGS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${DOS_DIR})
  endforeach()
endfunction()
dos_objects(dos_platform dos_core dos_korvcmd)

set(DOS_OUT ${CMAKE_BINARY_DIR}/dos)
file(MAKE_DIRECTORY ${DOS_OUT})

function(dos_program name)
  set(objects $<TARGET_OBJECTS:dos_machine> $<TARGET_OBJECTS:dos_platform>)
  foreach(target ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
  endforeach()
  add_custom_command(
    OUTPUT ${DOS_OUT}/${name}
    COMMAND ${CMAKE_CXX_COMPILER} ${DOS_FLAGS} -static -Wl,-m,elf_i386
            -Wl,-T,${DOS_DIR}/com.ld -Wl,--gc-sections -Wl,-Map,${DOS_OUT}/${name}.map
            -o ${DOS_OUT}/${name} ${objects}
    DEPENDS ${objects} ${DOS_DIR}/com.ld
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}")
  add_custom_target(${name}_program ALL DEPENDS ${DOS_OUT}/${name})
  add_dependencies(${name}_program dos_machine dos_platform ${ARGN})
endfunction()

dos_program(KORVANUS.COM dos_core)
dos_program(KORVCMD.COM dos_korvcmd)

# The DOS distribution: the two programs, KORVANUS.TXT and FILE_ID.DIZ (code
# page 437, CR LF) in build/dos/korvanus-VERSION.zip.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(DOS_ZIP ${DOS_OUT}/korvanus-${PROJECT_VERSION}.zip)
add_custom_command(
  OUTPUT ${DOS_ZIP} ${DOS_OUT}/KORVANUS.TXT ${DOS_OUT}/FILE_ID.DIZ
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make_dist.py
          ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/doc ${DOS_OUT}
  DEPENDS ${DOS_OUT}/KORVANUS.COM ${DOS_OUT}/KORVCMD.COM ${PROJECT_SOURCE_DIR}/doc/KORVANUS.TXT
          ${PROJECT_SOURCE_DIR}/doc/FILE_ID.DIZ ${PROJECT_SOURCE_DIR}/tools/make_dist.py
  COMMENT "Packing build/dos/korvanus-${PROJECT_VERSION}.zip")
add_custom_target(dos_distribution ALL DEPENDS ${DOS_ZIP})
add_dependencies(dos_distribution KORVANUS.COM_program KORVCMD.COM_program)

install(FILES ${DOS_OUT}/KORVANUS.COM ${DOS_OUT}/KORVCMD.COM ${DOS_OUT}/KORVANUS.TXT
        ${DOS_OUT}/FILE_ID.DIZ ${DOS_ZIP}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/korvanus/dos)
