#pragma once

#include <string_view>

namespace vorla::wg {

// Refuses a name the kernel would refuse as a link name (empty, longer than
// 15 bytes, "." or "..", holding "/", ":", white space or a control
// character), and one starting with "-". Every operation on an interface
// checks its name with this before it creates, changes or removes anything;
// it also keeps the name a plain file name under the userspace API's socket
// directory and never an option of the userspace program. Throws
// `invalid interface name "NAME"` over the reason.
void check_interface_name(std::string_view name);

}
