#pragma once

#include "vorla-wg/backend.hpp"
#include "vorla-wg/driver/driver.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vorla::wg {

// Makes the peers of device name equal to desired with one read and one
// write through driver: the removals and every desired peer that differs
// from what the device holds go in a single set request; none when nothing
// differs. The whole list is parsed first; a peer that does not parse
// fails the call with its message after the removals and the peers before it
// are applied, and no peer after it is sent.
void sync_device_peers(WgDriver& driver, std::string const& name, std::vector<PeerSpec> const& desired);
// The same, with desired asked for once the device has been read, given
// what it holds.
void sync_device_peers(
    WgDriver& driver, std::string const& name, std::function<std::vector<PeerSpec>(Device const&)> const& desired);

}
