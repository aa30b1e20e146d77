# The Windows executable: a GUI-subsystem program (no console of its own) with the resources of
# src/reader/native/ (application manifest, icon), and the window build's native sources.
#
# Window-build sources: every .cpp in src/reader/native/win32/ is compiled into reader.exe; libraries the
# window needs go on `corvane_window_libs` below.
set_target_properties(reader PROPERTIES WIN32_EXECUTABLE ON)
enable_language(RC)

file(GLOB corvane_window_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/reader/native/win32/*.cpp)
if(corvane_window_srcs)
    target_sources(reader PRIVATE ${corvane_window_srcs})
endif()
set(corvane_window_libs ole32 user32 gdi32 shell32 advapi32 uuid)
# The window build has the update layer in front of its chain.
target_link_libraries(reader PRIVATE corvane_docupdate ${corvane_window_libs})

# Our WebView2Loader.dll, beside reader.exe: the runtime lookup and the start of the runtime's client DLL. The
# program loads it with the search limited to its own folder and System32, so it may need system DLLs only:
# the C++ runtime is linked in.
file(GLOB corvane_loader_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/reader/native/win32/loader/*.cpp)
add_library(webview2_loader SHARED ${corvane_loader_srcs} ${CMAKE_SOURCE_DIR}/src/reader/native/win32/loader/loader.rc)
set_target_properties(webview2_loader PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(webview2_loader PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_options(webview2_loader PRIVATE -static -static-libgcc -static-libstdc++)
target_link_libraries(webview2_loader PRIVATE advapi32 ole32 version)
add_dependencies(reader webview2_loader)

# The page that the runtime question offers when WebView2 is missing (fixed at build time).
set(CORVANE_RUNTIME_DOWNLOAD_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/" CACHE STRING
    "The WebView2 runtime's download page, opened from the runtime question")
target_compile_definitions(reader PRIVATE CORVANE_RUNTIME_DOWNLOAD_PAGE="${CORVANE_RUNTIME_DOWNLOAD_PAGE}")

# Resources: the manifest as it stands, the icon drawn at build time by our own script.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(corvane_native_dir ${CMAKE_SOURCE_DIR}/src/reader/native)
set(corvane_icon ${CMAKE_BINARY_DIR}/resources/reader.ico)
add_custom_command(
    OUTPUT ${corvane_icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
    COMMAND ${Python3_EXECUTABLE} ${corvane_native_dir}/make_icon.py ${corvane_icon}
    DEPENDS ${corvane_native_dir}/make_icon.py
    COMMENT "Drawing the reader's icon"
    VERBATIM)
set_source_files_properties(${corvane_native_dir}/reader.rc PROPERTIES
    OBJECT_DEPENDS "${corvane_icon};${corvane_native_dir}/reader.manifest")
target_sources(reader PRIVATE ${corvane_native_dir}/reader.rc)
target_include_directories(reader PRIVATE ${CMAKE_BINARY_DIR}/resources ${corvane_native_dir})

# The release zip: reader.exe and our WebView2Loader.dll without their symbols, the README and the licences of
# what is linked in, all texts with Windows line ends.
#   cmake --build --preset windows --target release_zip
#   -> build/windows/corvane-offline-docs-<content version>-windows-x64.zip
# The libraries' licences are the Debian copyright files of the very packages the build takes them from
# (libcurl and liblzma are cross-built from the same source packages); Boost's own copyright file is 2 MB of
# per-file records, so its licence text is kept here.
set(corvane_release_dir ${CMAKE_BINARY_DIR}/release)
set(corvane_release_zip ${CMAKE_BINARY_DIR}/corvane-offline-docs-${CORVANE_CONTENT_VERSION}-windows-x64.zip)
set(corvane_licenses
    "curl=/usr/share/doc/libcurl4-openssl-dev/copyright"
    "xz=/usr/share/doc/liblzma-dev/copyright"
    "zlib=/usr/share/doc/libz-mingw-w64-dev/copyright"
    "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright"
    "mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
    "Boost=${corvane_native_dir}/licenses/Boost.txt"
    "Corvane-Offline-Docs=${corvane_native_dir}/licenses/Corvane-Offline-Docs.txt")
set(corvane_license_commands)
set(corvane_license_files)
set(corvane_license_sources)
foreach(entry IN LISTS corvane_licenses)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" source "${entry}")
    list(APPEND corvane_license_commands
         COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${corvane_release_dir}/licenses/${name}.txt
                 -P ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake)
    list(APPEND corvane_license_files licenses/${name}.txt)
    list(APPEND corvane_license_sources ${source})
endforeach()
add_custom_command(
    OUTPUT ${corvane_release_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvane_release_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_release_dir}/licenses
    COMMAND ${CMAKE_STRIP} -o ${corvane_release_dir}/reader.exe $<TARGET_FILE:reader>
    COMMAND ${CMAKE_STRIP} -o ${corvane_release_dir}/WebView2Loader.dll $<TARGET_FILE:webview2_loader>
    COMMAND ${CMAKE_COMMAND} -DIN=${corvane_native_dir}/README.txt -DOUT=${corvane_release_dir}/README.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
    ${corvane_license_commands}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${corvane_release_zip}
    COMMAND ${CMAKE_COMMAND} -E chdir ${corvane_release_dir}
            ${CMAKE_COMMAND} -E tar cf ${corvane_release_zip} --format=zip reader.exe WebView2Loader.dll README.txt
            ${corvane_license_files}
    DEPENDS reader webview2_loader ${corvane_native_dir}/README.txt ${corvane_license_sources}
            ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
    COMMENT "Packing ${corvane_release_zip}"
    VERBATIM)
add_custom_target(release_zip DEPENDS ${corvane_release_zip})
