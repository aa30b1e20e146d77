#!/usr/bin/env python3
"""The Debian package's generated documents, written reproducibly (gzip without a name or a time):

    package_docs.py changelog VERSION OUT.gz      a one-entry Debian changelog for the release
    package_docs.py gzip IN OUT.gz                a compressed copy (the man page)
    package_docs.py date VERSION                  prints the release's date (YYYY-MM-DD)

The release's date is that of the content version, fourteen digits of year to second in UTC.
"""
import datetime
import email.utils
import gzip
import sys


def release_time(version):
    return datetime.datetime.strptime(version, "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)


def write_gzip(path, data):
    with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
        f.write(data)


def changelog(version):
    when = email.utils.format_datetime(release_time(version))
    return ("corvane-offline-docs (%s) stable; urgency=medium\n\n"
            "  * Release of the documentation carried as version %s.\n\n"
            " -- Corvane <support@corvane.example>  %s\n" % (version, version, when)).encode()


def main():
    command = sys.argv[1]
    if command == "changelog":
        write_gzip(sys.argv[3], changelog(sys.argv[2]))
    elif command == "gzip":
        with open(sys.argv[2], "rb") as f:
            write_gzip(sys.argv[3], f.read())
    elif command == "date":
        print(release_time(sys.argv[2]).date().isoformat())
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
