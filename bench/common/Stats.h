// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The few statistics the benchmarks print: a duration in milliseconds, the median and a
// percentile of a set of samples (0 for none). The median of an even count is the upper middle
// sample, so that it is always a time that was measured.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace folio::bench {

inline double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The sample below which the fraction `p` of them lies (0.9: the 90th percentile).
inline double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace folio::bench
