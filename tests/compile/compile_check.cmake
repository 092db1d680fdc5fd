# Compiles a file once as it stands, which must succeed, and once with each
# of its CHECK_ macros defined, which must fail with the words the macro's
# line quotes in the compiler's output:
#   cmake -DCOMPILER=c++ -DSOURCE=file.cpp -DSOURCE_DIR=. -DGENERATED_DIR=gen -P compile_check.cmake
# The checks are the lines "#ifdef CHECK_NAME /* expects "words" */".
set(command ${COMPILER} -std=c++17 -fsyntax-only -Wall -Wextra
    -I${SOURCE_DIR} -I${GENERATED_DIR} ${SOURCE})

execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the right calls do not compile:\n${output}")
endif()

file(STRINGS ${SOURCE} checks REGEX "^#ifdef CHECK_[A-Z_]+ /\\* expects \"[^\"]+\" \\*/$")
if(NOT checks)
  message(FATAL_ERROR "no checks in ${SOURCE}")
endif()
set(failures "")
foreach(check IN LISTS checks)
  string(REGEX REPLACE "^#ifdef (CHECK_[A-Z_]+) .*" "\\1" name "${check}")
  string(REGEX REPLACE ".* expects \"([^\"]+)\".*" "\\1" words "${check}")
  execute_process(COMMAND ${command} -D${name} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  string(FIND "${output}" "${words}" at)
  if(result EQUAL 0)
    string(APPEND failures "${name}: compiled\n")
  elseif(at EQUAL -1)
    string(APPEND failures "${name}: failed without \"${words}\":\n${output}\n")
  else()
    message(STATUS "${name}: refused (\"${words}\")")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
