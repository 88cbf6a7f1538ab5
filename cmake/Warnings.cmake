# Our own code builds with every warning as an error; third-party headers are SYSTEM includes.
function(tb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
