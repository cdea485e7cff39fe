# Finds every library the project links and wraps them in two interface targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tg_owt REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(POCKETSPHINX REQUIRED IMPORTED_TARGET pocketsphinx sphinxbase)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# The planner is made safe to call from any thread (fftwf_make_planner_thread_safe).
find_library(FFTW3F_THREADS_LIBRARY fftw3f_threads REQUIRED)

# ONNX Runtime: a system package when there is one, else the copy scripts/setup.sh fetched.
pkg_check_modules(ONNXRUNTIME QUIET IMPORTED_TARGET libonnxruntime)
if(ONNXRUNTIME_FOUND)
  add_library(brimlow_onnxruntime INTERFACE)
  target_link_libraries(brimlow_onnxruntime INTERFACE PkgConfig::ONNXRUNTIME)
  set(ONNXRUNTIME_LIB_DIR "${ONNXRUNTIME_LIBDIR}")
else()
  set(ORT_ROOT ${BRIMLOW_DEPS_DIR}/onnxruntime-1.21.0)
  find_path(ORT_INCLUDE onnxruntime_cxx_api.h PATHS ${ORT_ROOT}/include NO_DEFAULT_PATH REQUIRED)
  find_library(ORT_LIBRARY NAMES onnxruntime PATHS ${ORT_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
  add_library(brimlow_onnxruntime SHARED IMPORTED)
  set_target_properties(brimlow_onnxruntime PROPERTIES
    IMPORTED_LOCATION ${ORT_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ORT_INCLUDE})
  get_filename_component(ONNXRUNTIME_LIB_DIR ${ORT_LIBRARY} DIRECTORY)
endif()
add_library(brimlow::onnxruntime ALIAS brimlow_onnxruntime)

set(SILERO_MODEL ${BRIMLOW_DEPS_DIR}/silero_vad.onnx)

add_library(brimlow_deps_platform INTERFACE)
target_link_libraries(brimlow_deps_platform INTERFACE
  PkgConfig::SAMPLERATE PkgConfig::SNDFILE PkgConfig::PULSE PkgConfig::ICU
  PkgConfig::POCKETSPHINX nlohmann_json::nlohmann_json)
add_library(brimlow::deps_platform ALIAS brimlow_deps_platform)

add_library(brimlow_deps_capture INTERFACE)
target_link_libraries(brimlow_deps_capture INTERFACE PkgConfig::OPUS brimlow::onnxruntime
  ${FFTW3F_THREADS_LIBRARY} PkgConfig::FFTW3F)
add_library(brimlow::deps_capture ALIAS brimlow_deps_capture)
