# Driver targets. A driver is Windows kernel code: it sees only the platform headers, never a
# Linux or POSIX header, and builds without exceptions or RTTI. Each builds twice from the same
# objects: a static library for its unit tests and a loadable module for the host.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE FC_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(FC_PLATFORM_INCLUDE ${CMAKE_SOURCE_DIR}/platform/include)

# Compile options that make a target's sources kernel sources.
function(fc_kernel_sources target)
  target_compile_options(${target} PRIVATE
    -nostdinc -isystem ${FC_COMPILER_INCLUDE} -ffreestanding
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
    # Pool tags are four-character constants ('TvDx'), as Windows drivers write them.
    -Wno-multichar)
  target_include_directories(${target} PRIVATE ${FC_PLATFORM_INCLUDE})
endfunction()

# fc_add_driver(NAME <name> SOURCES <...> [LIBS <...>] [LIBRARY <library>])
#   <name>_lib : static library of the driver's objects, for unit tests (named <library>
#                when LIBRARY is given)
#   <name>     : the loadable module (<name>.so); exports only what the image exports
function(fc_add_driver)
  cmake_parse_arguments(D "" "NAME;LIBRARY" "SOURCES;LIBS" ${ARGN})
  if(NOT D_LIBRARY)
    set(D_LIBRARY ${D_NAME}_lib)
  endif()
  add_library(${D_NAME}_obj OBJECT ${D_SOURCES})
  fc_kernel_sources(${D_NAME}_obj)
  target_include_directories(${D_NAME}_obj PUBLIC ${CMAKE_SOURCE_DIR})
  add_library(${D_LIBRARY} STATIC $<TARGET_OBJECTS:${D_NAME}_obj>)
  target_include_directories(${D_LIBRARY} PUBLIC ${FC_PLATFORM_INCLUDE} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${D_LIBRARY} PUBLIC storport ntoskrnl wmilib ${D_LIBS})
  add_library(${D_NAME} MODULE $<TARGET_OBJECTS:${D_NAME}_obj>)
  set_target_properties(${D_NAME} PROPERTIES PREFIX "" SUFFIX ".so")
  target_link_options(${D_NAME} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  target_link_libraries(${D_NAME} PRIVATE storport ntoskrnl wmilib ${D_LIBS})
endfunction()

# fc_add_test(NAME <name> SOURCES <...> [LIBS <...>])
function(fc_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE simtest ${T_LIBS})
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "FC_MODULE_DIR=${CMAKE_BINARY_DIR}/lib")
endfunction()

# fc_add_program(NAME <name> SOURCES <...>)
#   <name> : a user-mode program (<name>.so) built as for Windows: it sees only the platform
#            headers (the C runtime ones in platform/include/crt), has a 16-bit wchar_t, and links
#            the win32 stand-in. The host runs it through sim::win32::run_program (entry: main).
function(fc_add_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES" ${ARGN})
  add_library(${P_NAME} MODULE ${P_SOURCES})
  set_target_properties(${P_NAME} PROPERTIES PREFIX "" SUFFIX ".so")
  target_compile_options(${P_NAME} PRIVATE
    -nostdinc -isystem ${FC_COMPILER_INCLUDE} -ffreestanding -fshort-wchar -fno-rtti -Wno-multichar)
  target_compile_definitions(${P_NAME} PRIVATE FC_USER_MODE)
  target_include_directories(${P_NAME} PRIVATE ${FC_PLATFORM_INCLUDE}/crt ${FC_PLATFORM_INCLUDE}
                                               ${CMAKE_SOURCE_DIR})
  target_link_options(${P_NAME} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  target_link_libraries(${P_NAME} PRIVATE win32)
endfunction()
