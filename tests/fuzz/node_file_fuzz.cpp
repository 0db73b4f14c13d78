// The node file, vorla.yml.

#include "fuzz_support.hpp"

#include <vorla/agent/node_file.hpp>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static auto const path = vorla::fuzz::work_dir() / "vorla.yml";
    vorla::fuzz::write_bytes(path, data, size);
    try {
        vorla::node::VorlaFile::load(path);
    } catch (vorla::core::Error const&) {
    }
    return 0;
}
