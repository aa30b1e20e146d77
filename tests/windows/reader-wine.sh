#!/bin/sh
# reader.exe under Wine, for tests that start "the reader" as a Linux program (READER).
exec "$WINE_RUN" "$WINE_PREFIX" "$READER_EXE" "$@"
