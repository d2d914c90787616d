# Writes the CA bundle as a byte array into a source file: cmake -DIN=<pem> -DOUT=<cpp> -P embed_ca.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" length)
if(length EQUAL 0)
  message(FATAL_ERROR "CA bundle ${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN}; do not edit.\n"
  "#include \"lib/https/ca_bundle.hpp\"\n\n"
  "namespace tarnwick::https {\nnamespace {\nconst unsigned char kBundle[] = {\n${bytes}};\n}  // namespace\n\n"
  "std::string_view ca_bundle() {\n"
  "  return {reinterpret_cast<const char*>(kBundle), sizeof kBundle};\n}\n\n"
  "}  // namespace tarnwick::https\n")
file(RENAME "${OUT}.tmp" "${OUT}")
