# The Linux install rules and the Debian package built from them (CPack's DEB generator):
#   cmake --build --preset linux --target release
#   -> build/linux/corvane-offline-docs_<content version>_amd64.deb
# The build's `reader` is installed as /usr/bin/corvane-offline-docs, its window library as
# /usr/lib/x86_64-linux-gnu/corvane-offline-docs/reader-window.so; the desktop entry, the metainfo and the
# icons are named after the application id, which the GTK window also takes as its program name (and so as
# its WM_CLASS), so the desktop matches the window to its entry.
include(GNUInstallDirs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(CORVANE_APP_ID com.corvane.OfflineDocs)
set(CORVANE_PACKAGE_NAME corvane-offline-docs)
set(corvane_linux_dir ${CMAKE_SOURCE_DIR}/src/reader/native/linux)
set(corvane_package_files ${CMAKE_BINARY_DIR}/package-files)
set(corvane_package_docs ${corvane_linux_dir}/package_docs.py)

# Generated once per change of their sources: the icon theme from the Windows icon's drawing, the compressed
# man page and changelog, the metainfo with this release's version and date.
set(corvane_theme ${corvane_package_files}/icons/hicolor)
set(corvane_man ${corvane_package_files}/${CORVANE_PACKAGE_NAME}.1.gz)
set(corvane_changelog ${corvane_package_files}/changelog.gz)
add_custom_command(
    OUTPUT ${corvane_theme}/scalable/apps/${CORVANE_APP_ID}.svg
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvane_theme}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/src/reader/native/make_icon.py --theme ${corvane_theme}
            ${CORVANE_APP_ID}
    DEPENDS ${CMAKE_SOURCE_DIR}/src/reader/native/make_icon.py
    COMMENT "Drawing the reader's icon theme"
    VERBATIM)
add_custom_command(
    OUTPUT ${corvane_man} ${corvane_changelog}
    COMMAND ${Python3_EXECUTABLE} ${corvane_package_docs} gzip ${corvane_linux_dir}/${CORVANE_PACKAGE_NAME}.1
            ${corvane_man}
    COMMAND ${Python3_EXECUTABLE} ${corvane_package_docs} changelog ${CORVANE_CONTENT_VERSION} ${corvane_changelog}
    DEPENDS ${corvane_package_docs} ${corvane_linux_dir}/${CORVANE_PACKAGE_NAME}.1
    COMMENT "Writing the package's man page and changelog"
    VERBATIM)
add_custom_target(corvane_package_files ALL
    DEPENDS ${corvane_theme}/scalable/apps/${CORVANE_APP_ID}.svg ${corvane_man} ${corvane_changelog})

execute_process(COMMAND ${Python3_EXECUTABLE} ${corvane_package_docs} date ${CORVANE_CONTENT_VERSION}
                OUTPUT_VARIABLE CORVANE_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${corvane_linux_dir}/${CORVANE_APP_ID}.metainfo.xml
               ${corvane_package_files}/${CORVANE_APP_ID}.metainfo.xml @ONLY)

# The program under its installed name, stripped when the install strips (cmake --install --strip, CPack).
install(PROGRAMS $<TARGET_FILE:reader> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${CORVANE_PACKAGE_NAME})
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${CORVANE_PACKAGE_NAME}\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
# The window build's window library, which the program opens from the package's private folder when window
# mode starts (src/reader/native/gtk/runner.cpp); dpkg-shlibdeps finds GTK's and WebKitGTK's packages in it.
set(corvane_package_programs reader)
if(TARGET corvane_reader_window)
    install(TARGETS corvane_reader_window LIBRARY DESTINATION ${CORVANE_WINDOW_LIBRARY_DIR}
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND corvane_package_programs corvane_reader_window)
endif()
install(FILES ${corvane_linux_dir}/${CORVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${corvane_package_files}/${CORVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${corvane_theme} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${corvane_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${corvane_linux_dir}/copyright ${corvane_changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CORVANE_PACKAGE_NAME})
install(FILES ${corvane_linux_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${CORVANE_PACKAGE_NAME})

# The Debian package: its dependencies computed from the binary by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CORVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${CORVANE_CONTENT_VERSION})
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvane <support@corvane.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane documentation reader for use without a network")
set(CPACK_PACKAGE_DESCRIPTION "Corvane Offline Docs carries the whole Corvane documentation site and shows
it in a window of its own, with no network connection needed. When the
distribution server can be reached, it fetches newer releases of the
documentation and switches to them.")
include(CPack)

# The release target of this build: the Debian package.
set(corvane_deb ${CMAKE_BINARY_DIR}/${CORVANE_PACKAGE_NAME}_${CORVANE_CONTENT_VERSION}_amd64.deb)
add_custom_target(release
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS ${corvane_package_programs} corvane_package_files
    COMMENT "Packing ${corvane_deb}"
    VERBATIM)
