# 32-bit ARM, hard-float (Debian armhf), under qemu-user: cmake --preset armhf.
set(CMAKE_SYSTEM_PROCESSOR armhf)
set(cross_triplet arm-linux-gnueabihf)
set(cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
