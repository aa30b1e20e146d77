# The carried site: packed at build time by tools/sitepack and placed in the executable by embedded.S.
# CORVANE_SITE_FROM_FOLDER swaps in a stand-in that reads the folder from disk at run time (development).
option(CORVANE_SITE_FROM_FOLDER "Read the carried site from its folder at run time instead of embedding it" OFF)
set(CORVANE_SITE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/site" CACHE PATH "The documentation site folder that the executable carries")
get_filename_component(corvane_site_dir "${CORVANE_SITE_DIR}" ABSOLUTE)

if(CORVANE_SITE_FROM_FOLDER)
    # The stand-in serves the folder's parent, whose sub-folder "site" is then the site.
    get_filename_component(corvane_site_name "${corvane_site_dir}" NAME)
    if(NOT corvane_site_name STREQUAL "site")
        message(FATAL_ERROR "CORVANE_SITE_FROM_FOLDER needs a site folder named \"site\", not ${corvane_site_dir}")
    endif()
    get_filename_component(corvane_site_parent "${corvane_site_dir}" DIRECTORY)
    add_library(corvane_site STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/sitetree/carried/folder.cpp)
    target_compile_definitions(corvane_site PRIVATE CORVANE_SITE_ROOT="${corvane_site_parent}")
    target_link_libraries(corvane_site PUBLIC corvane_sitetree)
    return()
endif()

# The packer runs on the build machine: in a cross build it is built on its own with the host's compiler.
if(CMAKE_CROSSCOMPILING)
    include(ExternalProject)
    set(corvane_sitepack_dir ${CMAKE_CURRENT_BINARY_DIR}/sitepack-host)
    ExternalProject_Add(sitepack_host
        SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tools/sitepack
        BINARY_DIR ${corvane_sitepack_dir}
        CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${corvane_sitepack_dir}/sitepack)
    set(corvane_sitepack ${corvane_sitepack_dir}/sitepack)
    set(corvane_sitepack_target sitepack_host ${corvane_sitepack})
else()
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tools/sitepack ${CMAKE_CURRENT_BINARY_DIR}/tools/sitepack)
    set(corvane_sitepack $<TARGET_FILE:sitepack>)
    set(corvane_sitepack_target sitepack)
endif()

# Every file and folder of the site, so that a change, an addition or a removal packs it again.
file(GLOB_RECURSE corvane_site_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES true "${corvane_site_dir}/*")
set(corvane_site_pack ${CMAKE_CURRENT_BINARY_DIR}/site.pack)
add_custom_command(
    OUTPUT ${corvane_site_pack}
    COMMAND ${corvane_sitepack} ${corvane_site_dir} ${corvane_site_pack} site
    DEPENDS ${corvane_sitepack_target} ${corvane_site_dir} ${corvane_site_inputs}
    COMMENT "Packing the carried site ${corvane_site_dir}"
    VERBATIM)
add_custom_target(corvane_site_pack DEPENDS ${corvane_site_pack})

# An object library: the large pack object goes straight to the linker without a copy in an archive.
set(corvane_site_asm ${CMAKE_CURRENT_SOURCE_DIR}/src/sitetree/carried/embedded.S)
set_source_files_properties(${corvane_site_asm} PROPERTIES
    LANGUAGE ASM
    OBJECT_DEPENDS ${corvane_site_pack}
    COMPILE_DEFINITIONS "CORVANE_SITE_PACK=\"${corvane_site_pack}\"")
add_library(corvane_site OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/src/sitetree/carried/embedded.cpp ${corvane_site_asm})
add_dependencies(corvane_site corvane_site_pack)
target_link_libraries(corvane_site PUBLIC corvane_sitetree)
