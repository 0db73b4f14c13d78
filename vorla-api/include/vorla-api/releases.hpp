#pragma once

#include <string>

namespace vorla::api {

// Where the executable and the install script are downloaded from:
// VORLA_RELEASES_URL (trimmed, trailing "/" removed) when it is set and not
// empty, else "https://<built-in host>/vorla/releases". No trailing "/".
std::string releases_base_url();

}
