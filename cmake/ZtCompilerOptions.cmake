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

# Adds every existing child folder of the current source folder, among the names given, that has
# a CMakeLists.txt of its own. Lets each part of the tree grow without touching its parent.
function(zt_add_existing_subdirectories)
  foreach(sub IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt")
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()
