# Writes the build text (date and revision) into OUT, touching the file only
# when the text changes, so an unchanged build does not relink.
string(TIMESTAMP date "%Y%m%d")
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "unknown")  # a tree without git says so
endif()
string(SUBSTRING "${rev}" 0 7 rev)
set(text "#include \"cli/cmd/version_info.h\"\nstd::string brimlet::cli::cmd::BuildText() { return \"${date}-${rev}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
