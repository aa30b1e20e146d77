# The Windows executable: a GUI-subsystem program (no console of its own) with the resources of
# src/reader/native/ (application manifest, icon), and the window build's native sources.
#
# Window-build sources: every .cpp in src/reader/native/win32/ is compiled into reader.exe; libraries the
# window needs go on `corvane_window_libs` below.
set_target_properties(reader PROPERTIES WIN32_EXECUTABLE ON)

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
add_library(webview2_loader SHARED ${corvane_loader_srcs})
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
