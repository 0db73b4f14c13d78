// The credentials file, ~/.vorla/credentials, under a private HOME.

#include "fuzz_support.hpp"

#include <vorla/agent/credentials.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto const home = vorla::fuzz::work_dir();
    std::filesystem::create_directories(home / ".vorla");
    ::setenv("HOME", home.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static auto const path = vorla::fuzz::work_dir() / ".vorla" / "credentials";
    vorla::fuzz::write_bytes(path, data, size);
    try {
        vorla::node::Credentials::load();
    } catch (vorla::core::Error const&) {
    }
    return 0;
}
