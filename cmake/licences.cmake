# The licence texts that the Windows release carries (zip and setup), one "name=path" entry each: the
# release's licences\ folder holds each as <name>.txt. Our own first; then what reader.exe links statically,
# each from the copyright file of the Debian package whose source or headers the cross build uses
# (Boost's own text, as Debian's copyright file for it runs to 2 MB).
set(CORVANE_LICENCE_FILES
    "corvane-offline-docs=${CMAKE_SOURCE_DIR}/src/reader/native/licences/corvane-offline-docs.txt"
    "curl=/usr/share/doc/libcurl4-openssl-dev/copyright"
    "xz=/usr/share/doc/liblzma-dev/copyright"
    "zlib=/usr/share/doc/libz-mingw-w64-dev/copyright"
    "boost=${CMAKE_SOURCE_DIR}/src/reader/native/licences/boost.txt"
    "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright")
