# The Windows executable: a GUI-subsystem program (no console of its own) with the resources of
# src/reader/native/ (application manifest, icon), and the window build's native sources.
#
# Window-build sources: the .cpp files in src/reader/native/win32/ make the library corvane_window_win32 (the
# window, the web view host, the bridge calls), which the window tests link with their own seams; the
# runner and the system's seams (runner.cpp, seams_system.cpp) go into reader.exe itself. Libraries the
# window needs go on `corvane_window_libs` below.
set_target_properties(reader PROPERTIES WIN32_EXECUTABLE ON)

set(corvane_window_dir ${CMAKE_SOURCE_DIR}/src/reader/native/win32)
file(GLOB corvane_window_srcs CONFIGURE_DEPENDS ${corvane_window_dir}/*.cpp)
list(FILTER corvane_window_srcs EXCLUDE REGEX "/(runner|seams_system)\\.cpp$")
set(corvane_window_libs ole32 user32 gdi32 shell32 advapi32 uuid dwmapi)
add_library(corvane_window_win32 STATIC ${corvane_window_srcs})
# Its include path shows only its own folder, as reader/native/win32/.
set(corvane_window_view ${CMAKE_BINARY_DIR}/include/window_win32/reader/native)
file(MAKE_DIRECTORY ${corvane_window_view})
file(CREATE_LINK ${corvane_window_dir} ${corvane_window_view}/win32 SYMBOLIC)
target_include_directories(corvane_window_win32 PUBLIC ${CMAKE_BINARY_DIR}/include/window_win32)
target_link_libraries(corvane_window_win32 PUBLIC ${corvane_window_libs})

target_sources(reader PRIVATE ${corvane_window_dir}/runner.cpp ${corvane_window_dir}/seams_system.cpp)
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
enable_language(RC)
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

# The release zip: reader.exe without its symbols and the text of what belongs beside it.
#   cmake --build --preset windows --target release_zip
#   -> build/windows/corvane-offline-docs-<content version>-windows-x64.zip
set(corvane_release_dir ${CMAKE_BINARY_DIR}/release)
set(corvane_release_zip ${CMAKE_BINARY_DIR}/corvane-offline-docs-${CORVANE_CONTENT_VERSION}-windows-x64.zip)
add_custom_command(
    OUTPUT ${corvane_release_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvane_release_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corvane_release_dir}
    COMMAND ${CMAKE_STRIP} -o ${corvane_release_dir}/reader.exe $<TARGET_FILE:reader>
    COMMAND ${CMAKE_COMMAND} -E copy ${corvane_native_dir}/README.txt ${corvane_release_dir}/README.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${corvane_release_dir}
            ${CMAKE_COMMAND} -E tar cf ${corvane_release_zip} --format=zip reader.exe README.txt
    DEPENDS reader ${corvane_native_dir}/README.txt
    COMMENT "Packing ${corvane_release_zip}"
    VERBATIM)
add_custom_target(release_zip DEPENDS ${corvane_release_zip})
