#pragma once

// Latencies of one load phase and what is printed of them.

#include <chrono>
#include <string>
#include <vector>

namespace vorla::fleet {

struct Latencies {
    std::vector<double> ms; // one per answered request
    std::size_t failed = 0; // errors, non-2xx replies and timeouts
    std::size_t unsent = 0; // left when the phase's time ran out
    double seconds = 0;     // from the first send to the last answer

    void merge(Latencies const& other);
    // "name_key=value" lines: count, failed, unsent, seconds, rate, mean, p50, p99, max.
    std::string report(std::string const& name) const;
};

}
