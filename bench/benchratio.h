#pragma once
// A console reporter that also keeps each benchmark's real time per iteration, so that a
// benchmark program can print ratios between runs of the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_realNs[run.benchmark_name()] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Real time per iteration of `name`, in nanoseconds; 0 when it was not measured.
    double realNs(const std::string &name) const
    {
        const auto it = m_realNs.find(name);
        return it == m_realNs.end() ? 0 : it->second;
    }

    // Prints label: value against target, and returns value.
    static double printValue(const std::string &label, double value, double target)
    {
        std::printf("%s: %.2fx (target at most %.1fx) %s\n", label.c_str(), value, target,
                    value <= target ? "met" : "NOT met");
        return value;
    }

    // Prints name: a / b and returns it (0 when either run is missing).
    double printRatio(const std::string &label, const std::string &a, const std::string &b, double target = 0)
    {
        const auto ia = m_realNs.find(a), ib = m_realNs.find(b);
        if (ia == m_realNs.end() || ib == m_realNs.end() || ib->second <= 0) {
            std::printf("%s: not measured\n", label.c_str());
            return 0;
        }
        const double ratio = ia->second / ib->second;
        if (target > 0)
            printValue(label, ratio, target);
        else
            std::printf("%s: %.2fx\n", label.c_str(), ratio);
        return ratio;
    }

private:
    static double multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
    std::map<std::string, double> m_realNs;
};
