# Settings every target of this project shares; kept on the targets, never global.
#   zvrpf_target_defaults(<target> [TIDY])
# TIDY runs clang-tidy on the target when ZVRPF_CLANG_TIDY is on.
function(zvrpf_target_defaults target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TIDY" "" "")
  set_target_properties(
    ${target}
    PROPERTIES CXX_STANDARD 17
               CXX_STANDARD_REQUIRED ON
               CXX_EXTENSIONS OFF
               CXX_VISIBILITY_PRESET hidden
               VISIBILITY_INLINES_HIDDEN ON)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(
      ${target}
      PRIVATE -Wall
              -Wextra
              -Wpedantic
              -Wconversion
              -Wsign-conversion
              -Wshadow
              -Wold-style-cast
              -Wnon-virtual-dtor
              -Woverloaded-virtual)
  endif()
  if(ZVRPF_SANITIZERS)
    target_compile_options(${target} PRIVATE -fsanitize=${ZVRPF_SANITIZERS}
                                             -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${ZVRPF_SANITIZERS})
  endif()
  if(MINGW)
    # No link time in the PE header, so that one commit gives the same bytes.
    target_link_options(${target} PRIVATE LINKER:--no-insert-timestamp)
  endif()
  if(ZVRPF_WARNINGS_AS_ERRORS)
    set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ON)
  endif()
  if(arg_TIDY AND ZVRPF_CLANG_TIDY)
    find_program(ZVRPF_CLANG_TIDY_EXE NAMES clang-tidy REQUIRED)
    set_target_properties(${target} PROPERTIES CXX_CLANG_TIDY "${ZVRPF_CLANG_TIDY_EXE}")
  endif()
  if(COMMAND zvrpf_ship_mingw_runtime)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
      zvrpf_ship_mingw_runtime(${target})
    endif()
  endif()
endfunction()
