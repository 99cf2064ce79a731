# 32-bit x86 with the host's multilib compiler: cmake --preset i686.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The C library's headers include the kernel's <asm/...> ones (errno.h
# reaches asm/errno.h), which linux-libc-dev installs only under the 64-bit
# multiarch directory, /usr/include/x86_64-linux-gnu, where g++ -m32 does not
# look. gcc-multilib adds a link /usr/include/asm to them, but
# g++-12-multilib does not depend on it, and without it a 32-bit build fails
# with "asm/errno.h: No such file or directory". The kernel's x86 headers
# serve both widths, so a directory of the build holding that one link,
# searched as a system directory, stands in for gcc-multilib's.
set(asm_link_dir "${CMAKE_BINARY_DIR}/i686-include")
if(NOT EXISTS "${asm_link_dir}/asm")
    file(MAKE_DIRECTORY "${asm_link_dir}")
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm "${asm_link_dir}/asm" SYMBOLIC)
endif()
set(CMAKE_CXX_COMPILER g++ -m32 -isystem "${asm_link_dir}")
