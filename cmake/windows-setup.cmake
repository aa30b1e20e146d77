# The per-user setup program, made with NSIS (makensis, Debian's nsis package) from the staged release
# files and src/reader/native/setup.nsi; included by windows-reader.cmake.
find_program(CORVANE_MAKENSIS makensis REQUIRED)
set(corvane_setup ${CMAKE_BINARY_DIR}/corvane-offline-docs-${CORVANE_CONTENT_VERSION}-windows-x64-setup.exe)
add_custom_command(
    OUTPUT ${corvane_setup}
    COMMAND ${CORVANE_MAKENSIS} -V2 -NOCD
            -DVERSION=${CORVANE_CONTENT_VERSION}
            -DSTAGE=${corvane_release_dir}
            -DOUTFILE=${corvane_setup}
            -DICON=${corvane_icon}
            -DRUNTIME_PAGE=${CORVANE_RUNTIME_DOWNLOAD_PAGE}
            ${corvane_native_dir}/setup.nsi
    DEPENDS ${corvane_release_stamp} ${corvane_native_dir}/setup.nsi ${corvane_icon}
    COMMENT "Making ${corvane_setup}"
    VERBATIM)
