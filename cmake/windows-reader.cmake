# The Windows executable: a GUI-subsystem program (no console of its own) with the resources of
# src/reader/native/ (application manifest, icon), and the window build's native sources.
#
# Window-build sources: the .cpp files in src/reader/native/win32/ make the library corvane_window_win32 (the
# window, the web view host, the bridge calls), which the window tests link with their own seams; the
# runner, the log file of a start without standard error and the system's seams (runner.cpp, log_file.cpp,
# seams_system.cpp) go into reader.exe itself. Libraries the
# window needs go on `corvane_window_libs` below.
set_target_properties(reader PROPERTIES WIN32_EXECUTABLE ON)
enable_language(RC)

set(corvane_window_dir ${CMAKE_SOURCE_DIR}/src/reader/native/win32)
file(GLOB corvane_window_srcs CONFIGURE_DEPENDS ${corvane_window_dir}/*.cpp)
list(FILTER corvane_window_srcs EXCLUDE REGEX "/(runner|seams_system|log_file)\\.cpp$")
set(corvane_window_libs ole32 user32 gdi32 shell32 advapi32 uuid dwmapi)
add_library(corvane_window_win32 STATIC ${corvane_window_srcs})
# Its include path shows only its own folder and the window core both windows share, as reader/native/win32/
# and reader/native/core/.
set(corvane_window_view ${CMAKE_BINARY_DIR}/include/window_win32/reader/native)
file(MAKE_DIRECTORY ${corvane_window_view})
file(CREATE_LINK ${corvane_window_dir} ${corvane_window_view}/win32 SYMBOLIC)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/reader/native/core ${corvane_window_view}/core SYMBOLIC)
target_include_directories(corvane_window_win32 PUBLIC ${CMAKE_BINARY_DIR}/include/window_win32)
target_link_libraries(corvane_window_win32 PUBLIC ${corvane_window_libs})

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

target_sources(reader PRIVATE ${corvane_window_dir}/runner.cpp ${corvane_window_dir}/log_file.cpp
                              ${corvane_window_dir}/seams_system.cpp)
# The window build has the update layer in front of its chain.
target_link_libraries(reader PRIVATE corvane_window_win32 corvane_docupdate)

# The page that the runtime question offers when WebView2 is missing (fixed at build time): by default the
# runtime's own installer (Microsoft's link to the Evergreen bootstrapper). Build folders configured while the
# default was the developers' page are moved to the installer.
set(corvane_former_download_page "https://developer.microsoft.com/microsoft-edge/webview2/")
set(corvane_download_page "https://go.microsoft.com/fwlink/p/?LinkId=2124703")
if(CORVANE_RUNTIME_DOWNLOAD_PAGE STREQUAL corvane_former_download_page)
    unset(CORVANE_RUNTIME_DOWNLOAD_PAGE CACHE)
endif()
set(CORVANE_RUNTIME_DOWNLOAD_PAGE ${corvane_download_page} CACHE STRING
    "The WebView2 runtime's download page, opened from the runtime question")
target_compile_definitions(corvane_window_win32 PRIVATE
                           CORVANE_RUNTIME_DOWNLOAD_PAGE="${CORVANE_RUNTIME_DOWNLOAD_PAGE}")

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

# The release: the zip and the setup (cmake/windows-setup.cmake), both from one staged folder.
#   cmake --build --preset windows --target release
#   -> build/windows/corvane-offline-docs-<content version>-windows-x64.zip
#   -> build/windows/corvane-offline-docs-<content version>-windows-x64-setup.exe
# The staged files: reader.exe without its symbols, our WebView2 loader where the build has it, the README
# and the licence texts (cmake/licences.cmake) in licenses\, all texts with Windows line ends.
include(${CMAKE_SOURCE_DIR}/cmake/licences.cmake)
set(corvane_release_dir ${CMAKE_BINARY_DIR}/release)
set(corvane_release_stamp ${CMAKE_BINARY_DIR}/release.stamp)
set(corvane_release_files reader.exe README.txt licenses)
set(corvane_stage_commands)
set(corvane_stage_depends reader ${corvane_native_dir}/README.txt ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake)
if(TARGET webview2_loader)
    list(APPEND corvane_release_files WebView2Loader.dll)
    list(APPEND corvane_stage_commands
         COMMAND ${CMAKE_STRIP} -o ${corvane_release_dir}/WebView2Loader.dll $<TARGET_FILE:webview2_loader>)
    list(APPEND corvane_stage_depends webview2_loader)
endif()
foreach(entry IN LISTS CORVANE_LICENCE_FILES)
    string(REGEX MATCH "^([^=]+)=(.+)$" matched "${entry}")
    list(APPEND corvane_stage_commands
         COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_MATCH_2} -DOUT=${corvane_release_dir}/licenses/${CMAKE_MATCH_1}.txt
                 -P ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake)
    list(APPEND corvane_stage_depends ${CMAKE_MATCH_2})
endforeach()
add_custom_command(
    OUTPUT ${corvane_release_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvane_release_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_release_dir}/licenses
    COMMAND ${CMAKE_STRIP} -o ${corvane_release_dir}/reader.exe $<TARGET_FILE:reader>
    COMMAND ${CMAKE_COMMAND} -DIN=${corvane_native_dir}/README.txt -DOUT=${corvane_release_dir}/README.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/crlf.cmake
    ${corvane_stage_commands}
    COMMAND ${CMAKE_COMMAND} -E touch ${corvane_release_stamp}
    DEPENDS ${corvane_stage_depends}
    COMMENT "Staging the release's files in ${corvane_release_dir}"
    VERBATIM)

set(corvane_release_zip ${CMAKE_BINARY_DIR}/corvane-offline-docs-${CORVANE_CONTENT_VERSION}-windows-x64.zip)
add_custom_command(
    OUTPUT ${corvane_release_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${corvane_release_zip}
    COMMAND ${CMAKE_COMMAND} -E chdir ${corvane_release_dir}
            ${CMAKE_COMMAND} -E tar cf ${corvane_release_zip} --format=zip ${corvane_release_files}
    DEPENDS ${corvane_release_stamp}
    COMMENT "Packing ${corvane_release_zip}"
    VERBATIM)
add_custom_target(release_zip DEPENDS ${corvane_release_zip})

include(${CMAKE_SOURCE_DIR}/cmake/windows-setup.cmake)
add_custom_target(release DEPENDS ${corvane_release_zip} ${corvane_setup})
