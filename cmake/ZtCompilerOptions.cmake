if(MSVC)
  add_compile_options(/W4 /WX /utf-8 /permissive- /Zc:__cplusplus /EHsc)
  add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
else()
  add_compile_options(-Wall -Wextra -Werror)
endif()

if(ZT_SANITIZE)
  if(MSVC)
    add_compile_options(/fsanitize=address)
  else()
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# ThreadSanitizer cannot share a build with AddressSanitizer; scripts/test.sh builds only the
# thread-handling tests this way, in a folder of their own.
if(ZT_SANITIZE_THREAD AND NOT MSVC)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds every existing child folder of the current source folder, among the names given, that has
# a CMakeLists.txt of its own. Lets each part of the tree grow without touching its parent.
function(zt_add_existing_subdirectories)
  foreach(sub IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt")
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()

# utf8proc: a CMake package on vcpkg, only a pkg-config file on Debian. Both are hidden behind one
# target, zt_utf8proc, defined the first time a folder asks for it.
function(zt_require_utf8proc)
  if(TARGET zt_utf8proc)
    return()
  endif()
  find_package(utf8proc CONFIG QUIET)
  add_library(zt_utf8proc INTERFACE IMPORTED GLOBAL)
  if(TARGET utf8proc::utf8proc)
    target_link_libraries(zt_utf8proc INTERFACE utf8proc::utf8proc)
  elseif(TARGET utf8proc)
    target_link_libraries(zt_utf8proc INTERFACE utf8proc)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(ZT_UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
    target_link_libraries(zt_utf8proc INTERFACE PkgConfig::ZT_UTF8PROC)
  endif()
endfunction()
