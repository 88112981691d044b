# Writes a C++ source that holds files as byte arrays, so the binary serves them
# without any file beside it. Run as a script:
#   cmake -DROOT=<dir> -DOUT=<file.cpp> -DFILES=<a,b/c,...> -P embed.cmake
# FILES are paths relative to ROOT; each becomes an EmbeddedFile whose `path` is
# that relative path and whose `etag` is a prefix of its SHA-256.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" FILES "${FILES}")

set(body "// Generated at build time from the files of the dashboard and the API description; do not edit.\n")
string(APPEND body "#include \"api/assets/assets.h\"\n\nnamespace tavrin::api {\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(rel IN LISTS FILES)
  set(path "${ROOT}/${rel}")
  file(READ "${path}" hex HEX)
  file(SHA256 "${path}" sha)
  string(SUBSTRING "${sha}" 0 20 etag)
  file(SIZE "${path}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the initialiser into lines of 32 bytes so compilers and editors cope.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "constexpr char kFile${index}[] = {\n${bytes}'\\0'};\n\n")
  string(APPEND table "    {\"${rel}\", std::string_view(kFile${index}, ${size}), \"${etag}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const EmbeddedFile> EmbeddedFiles() {\n")
string(APPEND body "  static const EmbeddedFile kFiles[] = {\n${table}  };\n  return kFiles;\n}\n\n}  // namespace tavrin::api\n")

# Rewrite only on change, so an unchanged set of files does not recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
