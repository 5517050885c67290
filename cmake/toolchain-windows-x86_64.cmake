# The x86_64 Windows target (PE32+): see toolchain-windows.cmake.
set(QUILLMOTH_WINDOWS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-windows.cmake)
