# The carried site tree. For now the program reads the repository's site/ folder from disk; the path is
# fixed at build time.
add_library(corvane_site STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/sitetree/carried/folder.cpp)
target_compile_definitions(corvane_site PRIVATE CORVANE_SITE_ROOT="${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(corvane_site PUBLIC corvane_sitetree)
