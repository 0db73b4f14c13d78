// A release as `vorla upgrade` sees one: an executable of this machine that
// tells its version. The built vorla would do, but under the sanitizers it
// is hundreds of megabytes, for every download of every case.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("vorla " VORLA_VERSION);
        return 0;
    }
    std::fputs("a stand-in for a release: it only tells its version\n", stderr);
    return 2;
}
