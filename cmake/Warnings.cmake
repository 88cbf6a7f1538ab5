# Our own code builds with every warning as an error; third-party headers are SYSTEM includes.
# -Wrestrict is off: g++ 12 reports false positives inside std::string at -O2/-O3 (GCC bug 105329).
function(tb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror -Wno-restrict)
endfunction()
