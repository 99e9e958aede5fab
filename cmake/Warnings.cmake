add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wcast-align)
# These only mean something to C++; the virtual USB lab has C parts too.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
                    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
                    $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
if(ORVEK_WERROR)
  add_compile_options(-Werror)
endif()
