// The release executable carries libstdc++ and libgcc, built against a
// newer glibc than the oldest it runs on (2.34, RHEL 9). The two functions
// they call that glibc has only since 2.35 and 2.36 are defined here, so the
// link takes these and never asks the loader for the newer glibc.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct Search {
    ElfW(Addr) address;
    dl_find_object* result;
};

int find_in(dl_phdr_info* object, std::size_t, void* data)
{
    auto& search = *static_cast<Search*>(data);
    bool inside = false;
    ElfW(Addr) start = UINTPTR_MAX;
    ElfW(Addr) end = 0;
    void* eh_frame = nullptr;
    for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
        auto const& header = object->dlpi_phdr[i];
        ElfW(Addr) begin = object->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD) {
            inside = inside || (search.address >= begin && search.address < begin + header.p_memsz);
            start = std::min(start, begin);
            end = std::max(end, begin + header.p_memsz);
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            eh_frame = reinterpret_cast<void*>(begin);
        }
    }
    if (!inside)
        return 0;
    *search.result = {};
    search.result->dlfo_map_start = reinterpret_cast<void*>(start);
    search.result->dlfo_map_end = reinterpret_cast<void*>(end);
    search.result->dlfo_eh_frame = eh_frame;
    return 1;
}

}

// libgcc's unwinder finds the unwind tables of a code address with this
// (glibc 2.35); here through dl_iterate_phdr, as the unwinder did before.
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept
{
    Search search { reinterpret_cast<ElfW(Addr)>(address), result };
    return dl_iterate_phdr(find_in, &search) == 1 ? 0 : -1;
}

// std::random_device's default source (glibc 2.36): the kernel's random
// bytes, which block only until the kernel's pool is first ready.
extern "C" std::uint32_t arc4random() noexcept
{
    std::uint32_t value;
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        if (errno != EINTR)
            std::abort();
    }
    return value;
}
