# The i686 Windows target (PE32): see toolchain-windows.cmake.
set(QUILLMOTH_WINDOWS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-windows.cmake)
