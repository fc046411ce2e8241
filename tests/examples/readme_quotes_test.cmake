# The README quotes examples/app/app.c whole: the block that follows the
# line naming it must be the file, byte for byte.
#   cmake -DREADME=<README.md> -DFILE=<examples/app/app.c> -DNAME=<name in README> -P readme_quotes_test.cmake
file(READ ${README} readme)
file(READ ${FILE} source)
string(FIND "${readme}" "`${NAME}`:\n\n```c\n" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md has no block quoting ${NAME}")
endif()
string(LENGTH "`${NAME}`:\n\n```c\n" skip)
math(EXPR at "${at} + ${skip}")
string(SUBSTRING "${readme}" ${at} -1 rest)
string(FIND "${rest}" "```\n" end)
string(SUBSTRING "${rest}" 0 ${end} quoted)
if(NOT quoted STREQUAL source)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme-quote.c "${quoted}")
  message(FATAL_ERROR "README.md's quote of ${NAME} differs from the file "
    "(the quote is in ${CMAKE_CURRENT_BINARY_DIR}/readme-quote.c)")
endif()
