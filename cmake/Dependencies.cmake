# Outside libraries: libnvpair (from OpenZFS), nlohmann-json and libhwloc.

find_path(NVPAIR_INCLUDE_DIR libnvpair.h PATH_SUFFIXES libzfs REQUIRED)
find_path(SPL_INCLUDE_DIR sys/types.h PATHS /usr/include/libspl NO_DEFAULT_PATH REQUIRED)
find_library(NVPAIR_LIBRARY nvpair REQUIRED)

# libnvpair is linked as a shared library, as a distribution's package links it. The benchmark
# links it in whole instead (KELVARA_STATIC_NVPAIR, on in the preset bench), where its archive and
# that of its XDR library are installed: the shared library pulls in the XDR library and, through
# it, a dozen Kerberos and resolver objects that a run never calls, each one loaded and relocated
# at every start. Not under the sanitizers: their XDR interceptors find the real functions in
# shared objects only.
option(KELVARA_STATIC_NVPAIR "Link libnvpair and its XDR library from their archives" OFF)
if(KELVARA_STATIC_NVPAIR)
  find_library(NVPAIR_STATIC_LIBRARY libnvpair.a)
  find_library(TIRPC_STATIC_LIBRARY libtirpc.a)
  if(NOT NVPAIR_STATIC_LIBRARY OR NOT TIRPC_STATIC_LIBRARY)
    message(FATAL_ERROR "KELVARA_STATIC_NVPAIR needs libnvpair.a and libtirpc.a")
  endif()
  if(KELVARA_SANITIZE)
    message(FATAL_ERROR "KELVARA_STATIC_NVPAIR cannot be used with KELVARA_SANITIZE")
  endif()
endif()

add_library(nvpair::nvpair UNKNOWN IMPORTED)
if(KELVARA_STATIC_NVPAIR)
  set_target_properties(nvpair::nvpair PROPERTIES
    IMPORTED_LOCATION "${NVPAIR_STATIC_LIBRARY}"
    INTERFACE_LINK_LIBRARIES "${TIRPC_STATIC_LIBRARY}")
else()
  set_target_properties(nvpair::nvpair PROPERTIES IMPORTED_LOCATION "${NVPAIR_LIBRARY}")
endif()
# libspl shadows a few libc headers; as system directories their warnings stay out of ours.
set_target_properties(nvpair::nvpair PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${SPL_INCLUDE_DIR};${NVPAIR_INCLUDE_DIR}"
  INTERFACE_INCLUDE_DIRECTORIES "${SPL_INCLUDE_DIR};${NVPAIR_INCLUDE_DIR}")

find_package(nlohmann_json 3 REQUIRED)

# libmount (util-linux) parses the mount and swap tables of a live host.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOUNT REQUIRED IMPORTED_TARGET mount)
# libhwloc reads the topology of a live host (nodes, CPUs, packages, caches) from its sysfs.
pkg_check_modules(HWLOC REQUIRED IMPORTED_TARGET hwloc)
