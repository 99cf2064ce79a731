# Read by cpack as it makes a package. For the source tarball, where the
# source tree is a git work tree, it leaves out every file that git does not
# track, as the tree stands at that moment.
if(NOT CPACK_INSTALLED_DIRECTORIES)
    return()
endif()
list(GET CPACK_INSTALLED_DIRECTORIES 0 source_dir)
find_program(GIT_EXECUTABLE git)
if(NOT GIT_EXECUTABLE)
    return()
endif()
execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${source_dir}
    OUTPUT_VARIABLE top_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT top_dir STREQUAL source_dir)
    return()
endif()
execute_process(COMMAND ${GIT_EXECUTABLE} ls-files --others --directory
    WORKING_DIRECTORY ${source_dir}
    OUTPUT_VARIABLE untracked
    COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" untracked "${untracked}")
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" source_dir "${source_dir}")
string(REGEX REPLACE "([^/\n])\n" "\\1$\n" untracked "${untracked}")
string(REGEX REPLACE "\n$" "" untracked "${untracked}")
string(REPLACE "\n" ";" untracked "${untracked}")
list(TRANSFORM untracked PREPEND "^${source_dir}/")
list(APPEND CPACK_IGNORE_FILES ${untracked})
