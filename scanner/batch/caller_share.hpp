// How much of a batch the calling thread scans. It alone reports the
// texts, under the lock, so it scans only the share that leaves it no
// busier than the other threads: with s the time to scan a text and r the
// time to report one, a fraction (s - r (k - 1)) / (s k) of the texts for
// k threads, none when reporting alone keeps it busy. Both times are
// measured as the batch goes.
#pragma once
#include <chrono>
#include <cstddef>

namespace skorvel {
namespace scanner {

class CallerShare {
public:
    using Duration = std::chrono::steady_clock::duration;

    // `chunk`: the texts of a chunk.
    CallerShare(std::size_t threads, std::size_t chunk) noexcept : threads_(threads), chunk_(chunk) {}

    // Whether the caller scans the next chunk, `claimed` texts being taken so far.
    bool scans_next(std::size_t claimed) const noexcept {
        if (threads_ == 1 || claims_ == 0 || reports_ == 0) return true;
        const double s = seconds(scanning_) / static_cast<double>(claims_ * chunk_);
        const double r = seconds(reporting_) / static_cast<double>(reports_);
        const double k = static_cast<double>(threads_);
        const double fraction = (s - r * (k - 1)) / (s * k);
        return static_cast<double>((claims_ + 1) * chunk_) <=
               fraction * static_cast<double>(claimed + chunk_);
    }

    void scanned(Duration d) noexcept {
        scanning_ += d;
        ++claims_;
    }

    void reported(std::size_t texts, Duration d) noexcept {
        reporting_ += d;
        reports_ += texts;
    }

private:
    static double seconds(Duration d) noexcept { return std::chrono::duration<double>(d).count(); }
    std::size_t threads_;
    std::size_t chunk_;
    std::size_t claims_ = 0;   // chunks the caller scanned
    std::size_t reports_ = 0;  // texts it reported
    Duration scanning_{};
    Duration reporting_{};
};

}  // namespace scanner
}  // namespace skorvel
