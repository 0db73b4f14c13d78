// The edge configuration, vorlad.toml.

#include "fuzz_support.hpp"

#include <vorlad/config/config.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The overrides would hide what the file says.
    ::unsetenv("VORLA_ENROLLMENT_TOKEN");
    ::unsetenv("VORLA_DNS_TOKEN");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static auto const path = vorla::fuzz::work_dir() / "vorlad.toml";
    vorla::fuzz::write_bytes(path, data, size);
    try {
        vorla::edge::VorladConfig::load(path);
    } catch (vorla::core::Error const&) {
    }
    return 0;
}
