# `format` rewrites every tracked C++ file in the house style (.clang-format at the root);
# `format-check` fails on the first file that differs, naming it, and changes nothing.
find_program(QUILLMOTH_CLANG_FORMAT NAMES clang-format clang-format-14)
if(QUILLMOTH_CLANG_FORMAT)
  file(GLOB_RECURSE QUILLMOTH_FORMAT_FILES CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
       ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
       ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h
       ${PROJECT_SOURCE_DIR}/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.h)
  add_custom_target(format
    COMMAND ${QUILLMOTH_CLANG_FORMAT} -i ${QUILLMOTH_FORMAT_FILES}
    COMMENT "Formatting in the house style (.clang-format)"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
  add_custom_target(format-check
    COMMAND ${QUILLMOTH_CLANG_FORMAT} --dry-run --Werror ${QUILLMOTH_FORMAT_FILES}
    COMMENT "Checking the house style (.clang-format)"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
endif()
