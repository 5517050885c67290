# cmake -DSOURCE=DIR -DVERSION=X.Y -DOUT=FILE -P LauncherVersion.cmake: writes FILE, a header
# defining QUILLMOTH_LAUNCHER_VERSION as VERSION, followed, when DIR is a git work tree of
# its own, by "+" and its commit (and ".dirty" with changes not committed). Run at every
# build; FILE is rewritten only when the text changes, so that an unchanged commit
# recompiles nothing. A source without git (an unpacked archive) says VERSION alone.
set(version "${VERSION}")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND "${git_program}" -C "${SOURCE}" rev-parse --show-toplevel --short=12 HEAD
                  RESULT_VARIABLE failed OUTPUT_VARIABLE lines ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    string(REPLACE "\n" ";" lines "${lines}")
    list(GET lines 0 top)
    list(GET lines 1 commit)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE}" source)
    # A tree unpacked inside some other repository is not that repository's commit.
    if(top STREQUAL source AND commit MATCHES "^[0-9a-f]+$")
      set(version "${version}+${commit}")
      execute_process(COMMAND "${git_program}" --no-optional-locks -C "${SOURCE}" status --porcelain
                              --untracked-files=no
                      RESULT_VARIABLE failed OUTPUT_VARIABLE changes ERROR_QUIET)
      if(NOT failed AND NOT changes STREQUAL "")
        set(version "${version}.dirty")
      endif()
    endif()
  endif()
endif()
set(text "#pragma once\n// Generated at build time by cmake/LauncherVersion.cmake.\n#define QUILLMOTH_LAUNCHER_VERSION \"${version}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
