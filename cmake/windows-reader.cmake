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
