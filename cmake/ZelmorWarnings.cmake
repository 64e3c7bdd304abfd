# Warnings for our own targets; dependencies are included as system headers. They are errors
# only with ZELMOR_WERROR (scripts/test and CI turn it on), so a consumer or a distribution
# building with another compiler never fails on a warning that compiler adds.
function(zelmor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZELMOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O3 reports overlapping copies inside std::string's operator+ that cannot
    # happen (GCC bug 105651, fixed in 13), and writes past the end of a vector that has just
    # grown, inside its own relocation.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overflow)
  endif()
  if(ZELMOR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports uninitialised reads inside std::regex and std::function that exist only in
    # its sanitizer instrumentation.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
