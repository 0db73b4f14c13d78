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
    vorla::fuzz::read_as_file(data, size, "vorlad.toml", vorla::edge::VorladConfig::load);
    return 0;
}
