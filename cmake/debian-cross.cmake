# What every toolchain file for one of Debian's cross compilers shares. The
# file that includes this sets CMAKE_SYSTEM_PROCESSOR, cross_triplet (the
# compiler's prefix, as aarch64-linux-gnu) and cross_qemu (the qemu-user
# program that runs the machine's programs).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
find_program(cross_qemu_program ${cross_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_qemu_program} -L /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
