# The licence texts that the Windows release carries (zip and setup), one "name=path" entry each: the
# release's licenses\ folder holds each as <name>.txt. Our own; then what reader.exe links statically, each
# from the Debian copyright file of the package the build takes it from (libcurl and liblzma are cross-built
# from the same source packages), except Boost, whose copyright file is 2 MB of per-file records.
set(CORVANE_LICENCE_FILES
    "curl=/usr/share/doc/libcurl4-openssl-dev/copyright"
    "xz=/usr/share/doc/liblzma-dev/copyright"
    "zlib=/usr/share/doc/libz-mingw-w64-dev/copyright"
    "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright"
    "mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
    "Boost=${CMAKE_SOURCE_DIR}/src/reader/native/licenses/Boost.txt"
    "Corvane-Offline-Docs=${CMAKE_SOURCE_DIR}/src/reader/native/licenses/Corvane-Offline-Docs.txt")
