# Turns a data file into a C++ source that holds its bytes, so that the program carries the
# file without reading it at run time. Run with -DINPUT=, -DOUTPUT= and -DSYMBOL=.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "#include <string_view>\n"
  "namespace vanto::live_session::embedded {\n"
  "namespace { constexpr unsigned char BYTES[] = {\n${bytes}0x00 }; }\n"
  "std::string_view ${SYMBOL}() { return { reinterpret_cast<char const*>(BYTES), ${byte_count} }; }\n"
  "}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
