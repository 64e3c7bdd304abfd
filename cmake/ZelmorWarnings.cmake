# Warnings are errors in our own code; dependencies are included as system headers.
function(zelmor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ZELMOR_SANITIZE)
    # GCC 12 reports uninitialised reads inside std::regex and std::function that exist only in
    # its sanitizer instrumentation.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
