# The Windows tree (cross-built with cmake/mingw-w64-x86_64.toolchain.cmake): the libraries the
# Linux tree finds as system packages are set up here as the same targets.
#   Boost::headers, nlohmann_json::nlohmann_json  the Debian headers (header-only; nothing of
#                    Boost is linked), reached through a folder that holds only them, so that no
#                    other header of the build machine can be picked up
#   OpenSSL::SSL, OpenSSL::Crypto  OpenSSL's static mingw build, cached outside the tree by
#                    scripts/mingw-openssl
#   GTest::gtest, GTest::gtest_main  built here from Debian's GoogleTest source
# Every executable is linked statically (no MinGW runtime DLL beside it).

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Beast's templates exceed the default COFF section count.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)
add_link_options(-static)

set(lanjian_headers "${CMAKE_BINARY_DIR}/system-headers")
foreach(dir boost nlohmann)
  if(NOT IS_DIRECTORY "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(MAKE_DIRECTORY "${lanjian_headers}")
  file(CREATE_LINK "/usr/include/${dir}" "${lanjian_headers}/${dir}" SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE "${lanjian_headers}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${lanjian_headers}")

if(DEFINED ENV{LANJIAN_MINGW_OPENSSL})
  set(openssl_default "$ENV{LANJIAN_MINGW_OPENSSL}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(openssl_default "$ENV{XDG_CACHE_HOME}/lanjian/openssl-mingw64-300.6.1+3.6.3")
else()
  set(openssl_default "$ENV{HOME}/.cache/lanjian/openssl-mingw64-300.6.1+3.6.3")
endif()
set(LANJIAN_MINGW_OPENSSL "${openssl_default}" CACHE PATH
  "OpenSSL built for mingw64 (scripts/mingw-openssl makes it)")
if(NOT EXISTS "${LANJIAN_MINGW_OPENSSL}/.complete")
  message(FATAL_ERROR "OpenSSL for mingw64 is missing at LANJIAN_MINGW_OPENSSL="
    "'${LANJIAN_MINGW_OPENSSL}': run scripts/setup (it runs scripts/mingw-openssl).")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${LANJIAN_MINGW_OPENSSL}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LANJIAN_MINGW_OPENSSL}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${LANJIAN_MINGW_OPENSSL}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

if(LANJIAN_BUILD_TESTS)
  set(LANJIAN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory("${LANJIAN_GOOGLETEST_SOURCE}" googletest EXCLUDE_FROM_ALL SYSTEM)
  # (GoogleTest's own project defines GTest::gtest and GTest::gtest_main.)
endif()

# The Linux tree's cloud service, which the relay tests of this tree reach over TLS (the service
# itself is not part of the Windows edition).
set(LANJIAN_CLOUD_EXECUTABLE "${CMAKE_SOURCE_DIR}/build/cloud/lanjian-cloud" CACHE FILEPATH
  "lanjian-cloud of a Linux build, for the relay tests against the real service")

# The WebView2 SDK (scripts/webview2-sdk): the generated WebView2.h and the statically linked
# loader, cached outside the tree.
if(DEFINED ENV{LANJIAN_WEBVIEW2_SDK})
  set(webview2_default "$ENV{LANJIAN_WEBVIEW2_SDK}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(webview2_default "$ENV{XDG_CACHE_HOME}/lanjian/webview2-sdk-1.0.961.33")
else()
  set(webview2_default "$ENV{HOME}/.cache/lanjian/webview2-sdk-1.0.961.33")
endif()
set(LANJIAN_WEBVIEW2_SDK "${webview2_default}" CACHE PATH
  "The WebView2 SDK for mingw64 (scripts/webview2-sdk makes it)")
if(NOT EXISTS "${LANJIAN_WEBVIEW2_SDK}/.complete")
  message(FATAL_ERROR "The WebView2 SDK is missing at LANJIAN_WEBVIEW2_SDK="
    "'${LANJIAN_WEBVIEW2_SDK}': run scripts/setup (it runs scripts/webview2-sdk).")
endif()
# The loader was built with Microsoft's compiler: its debug records mean nothing to GNU ld, so
# an executable that links it is linked without symbols (-Wl,-S).
add_library(WebView2::loader STATIC IMPORTED)
set_target_properties(WebView2::loader PROPERTIES
  IMPORTED_LOCATION "${LANJIAN_WEBVIEW2_SDK}/lib/WebView2LoaderStatic.lib"
  INTERFACE_INCLUDE_DIRECTORIES "${LANJIAN_WEBVIEW2_SDK}/include"
  INTERFACE_LINK_LIBRARIES "version;ole32;uuid;bcrypt;advapi32;shlwapi;user32")
set(LANJIAN_WEBVIEW2_LICENSE "${LANJIAN_WEBVIEW2_SDK}/LICENSE.txt")
set(LANJIAN_WEBVIEW2_LOADER_DLL "${LANJIAN_WEBVIEW2_SDK}/bin/WebView2Loader.dll")
