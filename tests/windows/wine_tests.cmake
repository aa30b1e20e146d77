# Tests of the Windows build under Wine. Each unit test program is one CTest test (under Wine every program
# start costs a process of Wine's own, so per-test discovery would cost more than the tests); a test that
# cannot run under Wine is left out here with its reason, never deleted.
#
# The prefix's Wine server is started once before the tests (the `wine` fixture) and stopped after them:
# a Windows program then starts in a few milliseconds, and no lingering server holds CTest's output pipe.
# Wine converts text between the Windows and the Linux side by the locale: one that exists on every machine
# (under a missing one, the high bits of non-ASCII arguments and environment values are lost).
set(corvane_wine_locale "LANG=C.UTF-8" "LC_ALL=C.UTF-8")
add_test(NAME wine.start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh start ${CORVANE_WINE_PREFIX})
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine LABELS windows)
add_test(NAME wine.stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server.sh stop ${CORVANE_WINE_PREFIX})
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine LABELS windows)

# Test sources left out of the Windows build, each with its reason.
set(corvane_windows_excluded_sources
    # Its wire tests use POSIX sockets, poll() and descriptor limits (RLIMIT_NOFILE, /proc/self/fd) directly;
    # the server's Windows side is exercised by the reader.exe test under Wine (tests/windows/).
    ${CMAKE_CURRENT_SOURCE_DIR}/unit/http/server_test.cpp
    # Sets RLIMIT_FSIZE and file modes to make storing fail; the language route's wire tests
    # (locale_server_test.cpp) run on Windows.
    ${CMAKE_CURRENT_SOURCE_DIR}/unit/docprefs/locale_test.cpp
)

# Tests left out under Wine, per program: "Suite.Name" entries, each with its reason in a comment.
set(corvane_wine_excluded_unit_log)
# Without a CA file Schannel under Wine accepts the server's self-signed certificate, so the refusal of
# an untrusted one cannot be seen there (with the CA file given, a wrong CA is refused as it should be).
set(corvane_wine_excluded_unit_http ClientTest.TransportFailuresNameTheUrl)
set(corvane_wine_excluded_unit_docupdate
    # Wine keeps the name of a removed file that is still open until its last handle closes (it has no
    # removal with POSIX semantics, which Windows 10 1709 and later have and removeFile uses).
    StoreScan.LaterScanSwitchesToANewerPackageAndTheOldOneClosesWhenUnused
    EndpointTest.StalledReaderHoldsUpNeitherChecksNorPages
    # Checks POSIX permission bits (0700) of the store folder; Windows folders have access lists instead.
    InstallTest.StoresTheVerifiedPackageAndReportsProgress
    # Expects the destination in the error as the test spells it, with "/" separators; Windows joins with "\".
    InstallTest.RenameFailureCountsOnlyWhenTheStoredPackageIsValid
    # The test compares the error code with the generic category's; Windows reports the system's
    # ERROR_FILE_NOT_FOUND, which equals std::errc::no_such_file_or_directory only as a condition.
    ZipPackage.DamagedArchivesAreRefused
    # Wine cannot set a folder's modification time (std::filesystem::last_write_time: permission denied).
    StoreScan.KeptDownloadsOfOldReleasesOrLeftForADayAreRemoved
    # Makes a folder named like a package with std::filesystem, which fails on Windows for a name the test
    # wrote as a file just before.
    StoreScan.NamesThatAreNotPackagesAreLeftAlone)
# The fixture writes "café" through a narrow std::filesystem path, which Windows reads in its ANSI code
# page rather than as UTF-8.
set(corvane_wine_excluded_unit_sitetree PackTest.LooksUpFilesFoldersAndRejectsTheRest)
set(corvane_wine_excluded_unit_zip)
set(corvane_wine_excluded_unit_docsite)
set(corvane_wine_excluded_unit_docprefs)
set(corvane_wine_excluded_unit_reader)
set(corvane_wine_excluded_unit_platform)

function(corvane_wine_test target)
    set(args --gtest_brief=1)
    if(corvane_wine_excluded_${target})
        list(JOIN corvane_wine_excluded_${target} ":" excluded)
        list(APPEND args "--gtest_filter=-${excluded}")
    endif()
    # CMake runs the target through CMAKE_CROSSCOMPILING_EMULATOR (scripts/wine-run.sh).
    add_test(NAME ${target} COMMAND ${target} ${args} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine LABELS "unit;windows" TIMEOUT 600
                         ENVIRONMENT "${corvane_wine_locale}")
endfunction()

# ---- The real reader.exe under Wine, driven by Python on the Linux side.
# What Windows programs of ours receive of non-ASCII arguments and environment values.
add_executable(echo_args ${CMAKE_CURRENT_SOURCE_DIR}/windows/echo_args.cpp)
target_link_options(echo_args PRIVATE -municode)
add_executable(console_host ${CMAKE_CURRENT_SOURCE_DIR}/windows/console_host.cpp)
target_link_options(console_host PRIVATE -municode)
# The browser opener's stand-in, named as the program the reader looks up.
add_executable(fake_rundll32 ${CMAKE_CURRENT_SOURCE_DIR}/windows/fake_rundll32.cpp)
target_link_options(fake_rundll32 PRIVATE -municode)
set_target_properties(fake_rundll32 PROPERTIES OUTPUT_NAME rundll32 RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakebin)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(corvane_wine_env
    "WINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run.sh" "WINE_PREFIX=${CORVANE_WINE_PREFIX}"
    "READER_EXE=$<TARGET_FILE:reader>" "CONSOLE_HOST=$<TARGET_FILE:console_host>"
    "FAKE_BIN=${CMAKE_CURRENT_BINARY_DIR}/fakebin" "ECHO_ARGS=$<TARGET_FILE:echo_args>" ${corvane_wine_locale})
add_test(NAME windows.text COMMAND ${Python3_EXECUTABLE} -m unittest -v test_wine_text
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.text PROPERTIES FIXTURES_REQUIRED wine LABELS "integration;windows" TIMEOUT 300
                     ENVIRONMENT "${corvane_wine_env}")
add_test(NAME windows.reader COMMAND ${Python3_EXECUTABLE} -m unittest -v test_reader_wine
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.reader PROPERTIES FIXTURES_REQUIRED wine LABELS "integration;windows" TIMEOUT 600
                     ENVIRONMENT "${corvane_wine_env}")

# The link walk of the carried site (tests/integration/test_site_links.py) against reader.exe: READER is a
# script that runs it under Wine.
add_test(NAME windows.site_links COMMAND ${Python3_EXECUTABLE} -m unittest -v test_site_links
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/integration)
set_tests_properties(windows.site_links PROPERTIES FIXTURES_REQUIRED wine LABELS "integration;windows" TIMEOUT 600
                     ENVIRONMENT "${corvane_wine_env};READER=${CMAKE_CURRENT_SOURCE_DIR}/windows/reader-wine.sh;SOURCE_DIR=${CMAKE_SOURCE_DIR}")

# The setup (cmake/windows-setup.cmake), made by the release target once before its test, installed and
# uninstalled silently in a Wine prefix of the test's own.
add_test(NAME windows.release.build COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target release)
set_tests_properties(windows.release.build PROPERTIES FIXTURES_SETUP release LABELS windows
                     RESOURCE_LOCK corvane_release)
add_test(NAME windows.setup COMMAND ${Python3_EXECUTABLE} -m unittest -v test_setup_wine
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.setup PROPERTIES FIXTURES_REQUIRED release LABELS "integration;windows" TIMEOUT 600
    ENVIRONMENT "SETUP=${corvane_setup};STAGE=${corvane_release_dir};VERSION=${CORVANE_CONTENT_VERSION};RUNTIME_PAGE=${CORVANE_RUNTIME_DOWNLOAD_PAGE};WINDOWS_TEST_WORK=${CMAKE_CURRENT_BINARY_DIR}/setup-work")
