# The Windows cross build's dependencies, included by CMakeLists.txt before its find_package calls.
# liblzma, libcurl (Schannel) and GoogleTest come from scripts/windows-deps.sh, built once per set of source
# package versions into build/windows-deps; zlib from libz-mingw-w64-dev; Boost (header-only here) and
# nlohmann/json are the build machine's headers, offered through a folder that holds those two and nothing
# else of /usr/include. SHA-256 uses CNG and needs no library of ours.
set(CORVANE_WINDOWS_DEPS_ROOT "${CMAKE_SOURCE_DIR}/build/windows-deps" CACHE PATH
    "Where scripts/windows-deps.sh keeps the cross-built libraries")
if(NOT CORVANE_WINDOWS_PREFIX OR NOT EXISTS "${CORVANE_WINDOWS_PREFIX}/.complete")
    execute_process(
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh ${CORVANE_WINDOWS_DEPS_ROOT}
        OUTPUT_VARIABLE corvane_deps_out
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE corvane_deps_rc)
    if(NOT corvane_deps_rc EQUAL 0)
        message(FATAL_ERROR "scripts/windows-deps.sh failed (${corvane_deps_rc})")
    endif()
    string(REGEX REPLACE ".*\n" "" corvane_deps_prefix "${corvane_deps_out}")
    set(CORVANE_WINDOWS_PREFIX "${corvane_deps_prefix}" CACHE PATH "The prefix of the cross-built libraries" FORCE)
endif()
message(STATUS "Windows libraries from ${CORVANE_WINDOWS_PREFIX}")

# The system calls of Windows 10; std::min and std::max stay usable beside <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)

# Static archives only: with -static an import library (libz.dll.a) named by full path would still make
# the executable need the DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
list(APPEND CMAKE_FIND_ROOT_PATH ${CORVANE_WINDOWS_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} "${CORVANE_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(corvane_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${corvane_host_headers})
foreach(dir boost nlohmann)
    file(CREATE_LINK /usr/include/${dir} ${corvane_host_headers}/${dir} SYMBOLIC)
endforeach()
add_library(corvane_host_headers INTERFACE)
target_include_directories(corvane_host_headers SYSTEM INTERFACE ${corvane_host_headers})

add_library(Boost::headers ALIAS corvane_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS corvane_host_headers)
set(Boost_FOUND TRUE)
set(nlohmann_json_FOUND TRUE)

# Winsock for Asio (without its I/O completion port backend: the project does its own readiness waiting,
# and Asio's IOCP service breaks acceptor.release() under Wine).
target_compile_definitions(corvane_host_headers INTERFACE BOOST_ASIO_DISABLE_IOCP)
target_link_libraries(corvane_host_headers INTERFACE ws2_32 mswsock)

find_package(CURL REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt advapi32 crypt32 ws2_32)
find_package(LibLZMA REQUIRED)
set_property(TARGET LibLZMA::LibLZMA APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED CONFIG)

# Windows programs run under Wine on this machine: the tests' programs, gtest discovery and anything
# CMake runs of the target. The Wine prefix lives in the build folder, never in the user's ~/.wine.
set(CORVANE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${CORVANE_WINE_PREFIX})
