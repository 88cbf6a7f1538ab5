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
