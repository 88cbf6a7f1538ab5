if(TB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TB_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Asio's fenced blocks use std::atomic_thread_fence, which g++ flags under
  # TSan; what they order is also ordered by the scheduler's mutex, which TSan does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TB_SANITIZE must be empty, address or thread")
endif()

# Sanitizer builds exist to run the tests: -O1 keeps them fast enough to run while compiling
# much faster than -O2, and -g1 (line tables) is all a sanitizer report needs. These come
# after the build type's own -O2 -g, so they win. A Debug build keeps its -O0 -g.
if(NOT TB_SANITIZE STREQUAL "" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-O1 -g1)
endif()
