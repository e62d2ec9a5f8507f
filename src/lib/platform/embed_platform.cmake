# Writes the sample platform file into a C++ source as a byte array.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace kelvara {\n"
  "extern const unsigned char builtinPlatformJson[] = {${bytes}};\n"
  "extern const std::size_t builtinPlatformJsonSize = sizeof builtinPlatformJson;\n"
  "}\n")
