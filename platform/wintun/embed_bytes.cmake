# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed_bytes.cmake
# Writes the input's bytes as the definition of tarnwick::wintun::WINTUN_DLL and its size.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the one long line every 32 bytes so compilers and editors stay comfortable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from the built packet-tunnel library; do not edit.\n"
"#include \"platform/wintun/embedded.hpp\"\n\n"
"namespace tarnwick::wintun {\n"
"extern const std::uint8_t WINTUN_DLL[] = {\n${bytes}\n};\n"
"extern const std::size_t WINTUN_DLL_SIZE = ${size};\n"
"}  // namespace tarnwick::wintun\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
