#pragma once

#include <vorla-core/error.hpp>

#include <utility>

namespace vorla::node {

// A failure that ends the process with a status of its own instead of 1, so
// that whoever restarts the program (the boot unit) can tell it from a
// failure worth another try. Reported like any other error.
class ErrorWithStatus : public core::Error {
public:
    ErrorWithStatus(core::Error error, int status)
        : core::Error(std::move(error))
        , m_status(status)
    {
    }
    int status() const { return m_status; }

private:
    int m_status;
};

// A value the command was given that no command could take, as the command
// line's own refusals end.
inline constexpr int USAGE_STATUS = 2;

// `up` ends with it when another agent holds the node's key: a restart would
// only take the registration back from it. The boot unit lists it in
// RestartPreventExitStatus=. EX_CONFIG of sysexits.h: the state is at fault.
inline constexpr int KEY_IN_USE_STATUS = 78;

}
