# The release build (-DVORLA_RELEASE=ON): one executable that needs nothing at
# run time but glibc, the same bytes from any checkout of one commit, and its
# debug information in vorla.debug beside it.
#
# Included before the dependencies are looked up, so that each lookup finds
# the static archive: libstdc++ and libgcc are linked statically, OpenSSL,
# SQLite, libsodium, yaml-cpp, Boost.URL and libcrypt come from their
# archives, fmt, spdlog and toml++ are compiled in from their headers.
option(VORLA_RELEASE "Build the self-contained, reproducible release executable" OFF)

if(NOT VORLA_RELEASE)
  return()
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# Full debug information, kept out of the executable by vorla_release_executable.
add_compile_options(-g -ffunction-sections -fdata-sections)
# Reproducible: no build folder or checkout path in the objects, and every
# random name GCC would make seeded by the object's own name.
add_compile_options(
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
  "-frandom-seed=$<TARGET_PROPERTY:NAME>")
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,--build-id=sha1)
# Archives are written without timestamps, owners or modes.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")

# After the lookups: point the targets that only name shared libraries at
# their archives or their header-only forms.
function(vorla_release_dependencies)
  # yaml-cpp's package names only its shared library.
  get_target_property(yaml_location yaml-cpp IMPORTED_LOCATION_NONE)
  string(REGEX REPLACE "\\.so(\\.[0-9]+)*$" ".a" yaml_archive "${yaml_location}")
  if(NOT EXISTS "${yaml_archive}")
    message(FATAL_ERROR "the release build needs ${yaml_archive} (package libyaml-cpp-dev)")
  endif()
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION_NONE "${yaml_archive}" IMPORTED_LOCATION "${yaml_archive}")

  # spdlog and fmt from their headers.
  set_property(TARGET spdlog::spdlog_header_only PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads fmt::fmt-header-only)

  # toml++ from its headers; its pkg-config file asks for the shared library.
  add_library(vorla-tomlplusplus-headers INTERFACE)
  target_include_directories(vorla-tomlplusplus-headers INTERFACE ${TOMLPP_INCLUDE_DIRS})
  target_compile_definitions(vorla-tomlplusplus-headers INTERFACE TOML_HEADER_ONLY=1)

  # What the archives of SQLite and libsodium need beyond themselves.
  find_library(VORLA_ZLIB_ARCHIVE libz.a REQUIRED)
  set_property(TARGET PkgConfig::SQLITE APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${VORLA_ZLIB_ARCHIVE}" m)
  set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
endfunction()

# Moves the debug information of target into <file>.debug beside it and
# leaves a link to that file (name and checksum) in the executable.
function(vorla_release_executable target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib $<TARGET_FILE_NAME:${target}>
            $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
