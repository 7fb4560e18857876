# Writes a source file that holds the content registry document as one raw
# string literal, byte for byte, and the digest the build expects of it.
# -DDOCUMENT=<json> -DDIGEST=<file with the hex digest> -DOUTPUT=<cpp>
file(READ "${DOCUMENT}" document)
file(READ "${DIGEST}" digest)
string(STRIP "${digest}" digest)
if(NOT digest MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "${DIGEST} does not hold a lower-case hex digest")
endif()
set(delimiter "zvregistry")
string(FIND "${document}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${DOCUMENT} holds the literal's delimiter")
endif()
file(WRITE "${OUTPUT}" "// Generated from ${DOCUMENT}; do not edit.\n#include \"live/lmu/content_registry.hpp\"\n\nnamespace zv::live::lmu {\n\nnamespace {\n// The document is written to the literal unchanged; a CR would be read as part\n// of a line end, so the loader's digest check is what proves the bytes.\nconstexpr char kDocument[] = R\"${delimiter}(")
file(APPEND "${OUTPUT}" "${document}")
file(APPEND "${OUTPUT}" ")${delimiter}\";\n}  // namespace\n\nstd::string_view builtin_registry_document() { return {kDocument, sizeof kDocument - 1}; }\n\nstd::string_view builtin_registry_digest() { return \"${digest}\"; }\n\n}  // namespace zv::live::lmu\n")
