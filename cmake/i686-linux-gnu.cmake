# 32-bit x86 with the host's multilib compiler: cmake --preset i686.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The C library's headers include the kernel's <asm/...> headers. errno.h,
# for one, reaches asm/errno.h. linux-libc-dev installs these only under the
# 64-bit multiarch directory, /usr/include/x86_64-linux-gnu, and g++ -m32
# does not look there. gcc-multilib adds a link /usr/include/asm to them, but
# g++-12-multilib does not depend on it, and without it a 32-bit build fails
# with "asm/errno.h: No such file or directory". The kernel's x86 headers
# serve both widths. So the build makes a directory that holds just that one
# link, and searches it as a system directory, in place of gcc-multilib's
# link.
set(asm_link_dir "${CMAKE_BINARY_DIR}/i686-include")
if(NOT EXISTS "${asm_link_dir}/asm")
    file(MAKE_DIRECTORY "${asm_link_dir}")
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm "${asm_link_dir}/asm" SYMBOLIC)
endif()
set(CMAKE_CXX_COMPILER g++ -m32 -isystem "${asm_link_dir}")
