# Writes OUTPUT, a C++ file holding every file under ROOT as bytes, for the
# windowed shell's asset table (shell/gtk/assets.hpp).
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${ROOT}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char asset_${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(asset_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from frontend/ at build time; do not edit.
#include \"shell/gtk/assets.hpp\"

namespace zv::shell::gtk {

namespace {
${body}
const Asset table[] = {
${table}};

}  // namespace

std::span<const Asset> assets() { return table; }

}  // namespace zv::shell::gtk
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
