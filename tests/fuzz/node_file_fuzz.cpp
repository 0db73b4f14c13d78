// The node file, vorla.yml.

#include "fuzz_support.hpp"

#include <vorla/agent/node_file.hpp>

// libFuzzer keeps any input that returns 0; returning -1 would keep it out of the corpus.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    vorla::fuzz::read_as_file(data, size, "vorla.yml", vorla::node::VorlaFile::load);
    return 0;
}
