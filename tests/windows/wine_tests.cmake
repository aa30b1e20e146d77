# Tests of the Windows build under Wine. Each unit test program is one CTest test (under Wine every program
# start costs a process of Wine's own, so per-test discovery would cost more than the tests); a test that
# cannot run under Wine is left out here with its reason, never deleted.
#
# The prefix's Wine server is started once before the tests (the `wine` fixture) and stopped after them:
# a Windows program then starts in a few milliseconds, and no lingering server holds CTest's output pipe.
add_test(NAME wine.start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh start ${CORVANE_WINE_PREFIX})
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine LABELS windows)
add_test(NAME wine.stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh stop ${CORVANE_WINE_PREFIX})
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine LABELS windows)

# Tests left out under Wine, per program: "Suite.Name" entries, each with its reason in a comment.
set(corvane_wine_excluded_unit_base)
set(corvane_wine_excluded_unit_http)
set(corvane_wine_excluded_unit_sitetree)
set(corvane_wine_excluded_unit_docsite)
set(corvane_wine_excluded_unit_docupdate)
set(corvane_wine_excluded_unit_docprefs)
set(corvane_wine_excluded_unit_reader)

function(corvane_wine_test target)
    set(args --gtest_brief=1)
    if(corvane_wine_excluded_${target})
        list(JOIN corvane_wine_excluded_${target} ":" excluded)
        list(APPEND args "--gtest_filter=-${excluded}")
    endif()
    # CMake runs the target through CMAKE_CROSSCOMPILING_EMULATOR (scripts/wine-run.sh).
    add_test(NAME ${target} COMMAND ${target} ${args} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine LABELS "unit;windows" TIMEOUT 600)
endfunction()
