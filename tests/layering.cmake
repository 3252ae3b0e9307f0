# Fails when an include line in src/ reaches a layer its file may not use:
#   platform   only itself
#   base       platform
#   expr       platform, base
#   table      platform, base, expr        (the mechanisms both file families share)
#   engine4    platform, base, expr, table (never engine3)
#   engine3    platform, base, expr, table (never engine4)
#   host core  platform, base, expr        (never an engine)
#   bind4      everything but engine3; bind3 everything but engine4
# Every quoted include is resolved against src/ and against the including file's folder,
# so "../engine4/x.h" counts as engine4 too.
# Outside src/platform no file includes a standard container or stream header: the
# engines, the base layer, the expression layer and the host use no throwing containers,
# so that no exception can start inside them (the platform's file-name search still uses
# std::string; host_dispatch catches what that may throw).
# Run: cmake -DSRC=<src> -P layering.cmake
set(allowed_platform platform)
set(allowed_base platform base)
set(allowed_expr platform base expr)
set(allowed_table platform base expr table)
set(allowed_engine4 platform base expr table engine4)
set(allowed_engine3 platform base expr table engine3)
set(allowed_host platform base expr host)
set(allowed_bind4 platform base expr table engine4 host)
set(allowed_bind3 platform base expr table engine3 host)
set(layers platform base expr table engine4 engine3 host)

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h ${SRC}/*.c)
set(faults "")
foreach(rel ${files})
  string(REGEX MATCH "^[^/]+" layer "${rel}")
  get_filename_component(name "${rel}" NAME_WE)
  set(rule ${layer})
  if(layer STREQUAL "host" AND name MATCHES "^bind[0-9]$")
    set(rule ${name})
  endif()
  if(NOT DEFINED allowed_${rule})
    string(APPEND faults "  ${rel}: not in a known layer\n")
    continue()
  endif()
  if(NOT layer STREQUAL "platform")
    file(STRINGS ${SRC}/${rel} throwing REGEX "^[ \t]*#[ \t]*include[ \t]*<(vector|string|map|set|list|deque|unordered_map|unordered_set|memory|functional|sstream|iostream|fstream|stdexcept)>")
    foreach(line ${throwing})
      string(APPEND faults "  ${rel}: ${line}: a throwing container or stream\n")
    endforeach()
  endif()
  get_filename_component(dir "${rel}" DIRECTORY)
  file(STRINGS ${SRC}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    # The folder the include lands in, read from src/ and from the file's own folder.
    set(candidates "${target}" "${dir}/${target}")
    foreach(candidate ${candidates})
      get_filename_component(full "${SRC}/${candidate}" ABSOLUTE)
      file(RELATIVE_PATH inside "${SRC}" "${full}")
      string(REGEX MATCH "^[^/]+" reached "${inside}")
      list(FIND layers "${reached}" is_layer)
      if(is_layer GREATER -1 AND NOT "${inside}" MATCHES "^\\.\\.")
        list(FIND allowed_${rule} "${reached}" ok)
        if(ok EQUAL -1)
          string(APPEND faults "  ${rel}: #include \"${target}\" reaches ${reached}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes across the layers:\n${faults}")
endif()
list(LENGTH files count)
message(STATUS "layering: ${count} files follow the layers")
