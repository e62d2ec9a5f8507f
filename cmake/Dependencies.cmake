# Outside libraries: libnvpair (from OpenZFS) and nlohmann-json.

find_path(NVPAIR_INCLUDE_DIR libnvpair.h PATH_SUFFIXES libzfs REQUIRED)
find_path(SPL_INCLUDE_DIR sys/types.h PATHS /usr/include/libspl NO_DEFAULT_PATH REQUIRED)
find_library(NVPAIR_LIBRARY nvpair REQUIRED)

add_library(nvpair::nvpair UNKNOWN IMPORTED)
# libspl shadows a few libc headers; as system directories their warnings stay out of ours.
set_target_properties(nvpair::nvpair PROPERTIES
  IMPORTED_LOCATION "${NVPAIR_LIBRARY}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${SPL_INCLUDE_DIR};${NVPAIR_INCLUDE_DIR}"
  INTERFACE_INCLUDE_DIRECTORIES "${SPL_INCLUDE_DIR};${NVPAIR_INCLUDE_DIR}")

find_package(nlohmann_json 3 REQUIRED)
