# The one place that finds every dependency; targets below only link the imported names.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Concurrent Gui Qml Quick QuickControls2 Svg Test QuickTest DBus)
qt_standard_project_setup()
set(CMAKE_AUTOMOC ON)

find_package(QCoro6 REQUIRED COMPONENTS Core Network Qml)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson REQUIRED)
find_package(PkgConfig REQUIRED)

# The name the loader opens a library by (libfoo.so.N) for the library file `file` of `stem`,
# found through its symlinks; empty where the file's name does not tell it.
function(korva_loader_name out file stem)
  file(REAL_PATH "${file}" real)
  get_filename_component(name "${real}" NAME)
  string(REGEX MATCH "^${stem}\\.so\\.[0-9]+" match "${name}")
  set(${out} "${match}" PARENT_SCOPE)
endfunction()

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Opened on first use by its loader name (host/secret_store/sealer_aes.cpp).
set(KORVA_LIBSECRET_SONAME "libsecret-1.so.0")
foreach(_korva_library IN LISTS LIBSECRET_LINK_LIBRARIES)
  if(_korva_library MATCHES "libsecret-1\\.so$")
    korva_loader_name(_korva_secret_name "${_korva_library}" "libsecret-1")
    if(_korva_secret_name)
      set(KORVA_LIBSECRET_SONAME "${_korva_secret_name}")
    endif()
  endif()
endforeach()
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)

# libetpan ships a config script, not a pkg-config file.
find_path(LIBETPAN_INCLUDE_DIR libetpan/libetpan.h REQUIRED)
find_library(LIBETPAN_LIBRARY etpan REQUIRED)
add_library(Korva::etpan UNKNOWN IMPORTED)
set_target_properties(Korva::etpan PROPERTIES IMPORTED_LOCATION "${LIBETPAN_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBETPAN_INCLUDE_DIR}")
# The mail core opens the library on its first call (app/features/mail/etpan_calls.h) by the name
# the loader knows it by; where that name cannot be told, it links the library as usual.
if(NOT WIN32)
  korva_loader_name(KORVA_ETPAN_SONAME "${LIBETPAN_LIBRARY}" "libetpan")
endif()

find_package(httplib QUIET)
if(NOT TARGET httplib::httplib)
  # Debian's package is a compiled library whose header depends on the feature macros it was built with.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)
endif()
