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
set(corvane_window_libs)
target_link_libraries(reader PRIVATE ${corvane_window_libs})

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
