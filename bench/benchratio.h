#pragma once
// A console reporter that also keeps each benchmark's real time per iteration, so that a
// benchmark program can print ratios between runs of the same process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
        std::printf("%s: %.2fx (target at most %.2fx) %s\n", label.c_str(), value, target,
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

// A against B in one run: `rounds` rounds of `pairs` runs of each, the side that goes first
// alternating within a round, so that a machine that slows down slows both alike. Each
// function runs its side once and returns the nanoseconds of the part it times (work it must
// do around that, such as joining a thread, stays outside). Per round, the ratio of the sums.
struct AlternatedRatios
{
    std::vector<double> ratios; // sorted
    double aNs = 0, bNs = 0;    // medians of one run of each side, per round

    double median() const { return ratios.empty() ? 0 : ratios[ratios.size() / 2]; }
    double low() const { return ratios.empty() ? 0 : ratios.front(); }
    double high() const { return ratios.empty() ? 0 : ratios.back(); }

    static AlternatedRatios measure(int rounds, int pairs, const std::function<double()> &a,
                                    const std::function<double()> &b)
    {
        AlternatedRatios result;
        std::vector<double> perA, perB;
        for (int round = 0; round < rounds; ++round) {
            double sumA = 0, sumB = 0;
            for (int i = 0; i < pairs; ++i) {
                if ((round + i) % 2 == 0) {
                    sumA += a();
                    sumB += b();
                } else {
                    sumB += b();
                    sumA += a();
                }
            }
            if (sumB > 0)
                result.ratios.push_back(sumA / sumB);
            perA.push_back(sumA / pairs);
            perB.push_back(sumB / pairs);
        }
        std::sort(result.ratios.begin(), result.ratios.end());
        std::sort(perA.begin(), perA.end());
        std::sort(perB.begin(), perB.end());
        if (!perA.empty()) {
            result.aNs = perA[perA.size() / 2];
            result.bNs = perB[perB.size() / 2];
        }
        return result;
    }

    // label: median (low-high) of the rounds' ratios and the medians of A and B.
    void print(const std::string &label) const
    {
        if (ratios.empty()) {
            std::printf("%s: not measured\n", label.c_str());
            return;
        }
        std::printf("%s: %.2fx (%.2f-%.2f over %zu rounds; %.3f ms against %.3f ms)\n", label.c_str(), median(), low(),
                    high(), ratios.size(), aNs / 1e6, bNs / 1e6);
    }

    // label: median (low-high) of the rounds' ratios, the medians of A and B, against target.
    void print(const std::string &label, double target) const
    {
        if (ratios.empty()) {
            std::printf("%s: not measured\n", label.c_str());
            return;
        }
        std::printf("%s: %.2fx (%.2f-%.2f over %zu rounds; %.3f ms against %.3f ms) (target at most %.2fx) %s\n",
                    label.c_str(), median(), low(), high(), ratios.size(), aNs / 1e6, bNs / 1e6, target,
                    median() <= target ? "met" : "NOT met");
    }
};
