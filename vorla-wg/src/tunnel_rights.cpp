/*
 * Answers two capability questions: whether the kernel offers the wireguard generic netlink
 * family, and whether a program this process execs would hold CAP_NET_ADMIN.
 */
#include "vorla-wg/driver/tunnel_rights.hpp"

#include "vorla-wg/driver/kernel_driver.hpp"

#include <vorla-core/error.hpp>

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vorla::wg {

bool kernel_has_wireguard()
{
    try {
        resolve_genl_family("wireguard");
        return true;
    } catch (core::Error const& error) {
        // ENOENT means the family is not registered; any other error is rethrown.
        if (error.os_error() == ENOENT)
            return false;
        throw;
    }
}

bool children_hold_net_admin()
{
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_ADMIN, 0, 0) == 1)
        return true;
    // On exec, root's new permitted set is the bounding set with the
    // inheritable one, and its effective set all of that.
    if (::geteuid() != 0)
        return false;
    int const securebits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    // prctl returns -1 on failure, so only a positive result is tested for SECBIT_NOROOT, which
    // turns off root's exec rules.
    if (securebits > 0 && (securebits & SECBIT_NOROOT) != 0)
        return false;
    if (::prctl(PR_CAPBSET_READ, CAP_NET_ADMIN, 0, 0, 0) == 1)
        return true;
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].inheritable & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

}
