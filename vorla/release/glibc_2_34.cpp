// The release executable carries libstdc++ and libgcc, built against a
// newer glibc than the oldest it runs on (2.34, RHEL 9). The functions they
// and libcrypt call that glibc has only since 2.35 and 2.36 are defined here,
// so the link takes these and never asks the loader for the newer glibc.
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

// std::random_device's default source and libcrypt's salts (glibc 2.36):
// the kernel's random bytes, which block only until the kernel's pool is
// first ready. Without them there is nothing safe to go on with.
extern "C" void arc4random_buf(void* buffer, std::size_t size) noexcept
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::abort();
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

extern "C" std::uint32_t arc4random() noexcept
{
    std::uint32_t value;
    arc4random_buf(&value, sizeof value);
    return value;
}
