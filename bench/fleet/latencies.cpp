/*
 * Merges the latency samples of several workers and prints them as "name_key=value" lines.
 */
#include "latencies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace vorla::fleet {

namespace {

// Nearest rank on a sorted copy: the rank is p/100·n + 0.5, truncated and clamped to 1..n. With n
// = 10, p = 99 gives 10.4, so the largest sample, and p = 50 gives 5.5, so the fifth smallest.
double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.5);
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}

void Latencies::merge(Latencies const& other)
{
    ms.insert(ms.end(), other.ms.begin(), other.ms.end());
    failed += other.failed;
    unsent += other.unsent;
    // The maximum is kept rather than the sum, because workers run at the same time and each
    // measures from the phase start.
    seconds = std::max(seconds, other.seconds);
}

std::string Latencies::report(std::string const& name) const
{
    double mean = ms.empty() ? 0 : std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    double max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    // The rate counts answered requests only.
    double rate = seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0;
    return fmt::format("{0}_count={1}\n{0}_failed={2}\n{0}_unsent={3}\n{0}_seconds={4:.3f}\n{0}_rate={5:.1f}\n"
                       "{0}_mean_ms={6:.3f}\n{0}_p50_ms={7:.3f}\n{0}_p99_ms={8:.3f}\n{0}_max_ms={9:.3f}\n",
        name, ms.size(), failed, unsent, seconds, rate, mean, percentile(ms, 50), percentile(ms, 99), max);
}

}
