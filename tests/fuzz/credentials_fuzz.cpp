// The credentials file, ~/.vorla/credentials, under a private HOME.

#include "fuzz_support.hpp"

#include <vorla/agent/credentials.hpp>

#include <cstdlib>

// Credentials::load takes no path and finds its file under HOME, so HOME is set to the private
// work directory once, before any run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto const home = vorla::fuzz::work_dir();
    // Made here because fopen in write_bytes does not create directories.
    std::filesystem::create_directories(home / ".vorla");
    ::setenv("HOME", home.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    vorla::fuzz::read_as_file(data, size, std::filesystem::path(".vorla") / "credentials",
        [](std::filesystem::path const&) { vorla::node::Credentials::load(); });
    return 0;
}
