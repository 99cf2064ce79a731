# 32-bit x86 with the host's multilib compiler: cmake --preset i686.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

# g++-12-multilib, unlike gcc-multilib, does not add the asm/ header link
# that 32-bit builds need; a directory holding that one link stands in.
set(asm_link_dir "${CMAKE_BINARY_DIR}/i686-include")
if(NOT EXISTS "${asm_link_dir}/asm")
    file(MAKE_DIRECTORY "${asm_link_dir}")
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm "${asm_link_dir}/asm" SYMBOLIC)
endif()
set(CMAKE_CXX_COMPILER g++ -m32 -isystem "${asm_link_dir}")
