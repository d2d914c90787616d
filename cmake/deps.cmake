# Every outside library is found here once, so modules only name the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(nlohmann_json 3.11 REQUIRED)

# Standalone Asio is header-only.
add_library(tw_asio INTERFACE)
target_compile_definitions(tw_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tw_asio INTERFACE Threads::Threads)

# TARNWICK_GUI: the window side (lib/webview, client/shell and their tests) is built, which takes all
# three of GTK, WebKitGTK and the indicator library. The one switch every module asks.
set(TARNWICK_GUI OFF)
if(NOT TARNWICK_FUZZ)
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
  if(GTK3_FOUND AND WEBKIT_FOUND AND APPINDICATOR_FOUND)
    set(TARNWICK_GUI ON)
  endif()
  if(TARNWICK_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
  endif()
  if(TARNWICK_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
