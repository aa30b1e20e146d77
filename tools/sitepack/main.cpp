// sitepack: packs a folder into one site pack file, below a top folder ("site" unless told otherwise).
//   sitepack <folder> <pack file> [top folder]
#include <cstdio>
#include <string>

#include "sitetree/pack.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: sitepack <folder> <pack file> [top folder, default \"site\"]\n");
        return 2;
    }
    auto stats = sitetree::writePack(argv[1], argv[2], argc == 4 ? argv[3] : "site");
    if (!stats) {
        std::fprintf(stderr, "%s\n", stats.error().text.c_str());
        return 1;
    }
    std::printf("sitepack: %llu entries (%llu files, %llu folders), %llu bytes of files in %llu distinct contents "
                "of %llu bytes; pack %llu bytes\n",
                static_cast<unsigned long long>(stats->entries), static_cast<unsigned long long>(stats->files),
                static_cast<unsigned long long>(stats->folders), static_cast<unsigned long long>(stats->fileBytes),
                static_cast<unsigned long long>(stats->contents),
                static_cast<unsigned long long>(stats->contentBytes),
                static_cast<unsigned long long>(stats->packBytes));
    return 0;
}
