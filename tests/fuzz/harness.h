// What the fuzz targets and their replay in the test suite share: a finding is an exception
// that names the broken property; each target's run turns it (and any other escape from the
// system) into a message, which the fuzzer reports by aborting and a test by failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace fuzzing {

struct Finding : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void check(bool holds, const std::string& property) {
    if (!holds) {
        throw Finding(property);
    }
}

// Runs one input through fn; the broken property, or what escaped the system, or nothing.
template <typename Fn> std::optional<std::string> guarded(Fn&& fn) {
    try {
        fn();
    } catch (const Finding& finding) {
        return std::string("finding: ") + finding.what();
    } catch (const std::exception& error) {
        return std::string("escaped: ") + error.what();
    } catch (...) {
        return std::string("escaped: an unknown exception");
    }
    return std::nullopt;
}

// A fuzzer stops on the first finding, with the message on stderr.
inline void abort_on(const std::optional<std::string>& finding) {
    if (finding) {
        std::fprintf(stderr, "%s\n", finding->c_str());
        std::abort();
    }
}

// Reads an input byte by byte; past the end it gives zeros.
class InputReader {
  public:
    explicit InputReader(std::span<const uint8_t> data) : data_(data) {}
    bool done() const { return next_ >= data_.size(); }
    size_t left() const { return done() ? 0 : data_.size() - next_; }
    uint8_t byte() { return done() ? 0 : data_[next_++]; }
    std::span<const uint8_t> rest() {
        const auto rest = data_.subspan(done() ? data_.size() : next_);
        next_ = data_.size();
        return rest;
    }
    std::span<const uint8_t> take(size_t count) {
        const size_t n = count < left() ? count : left();
        const auto part = data_.subspan(next_, n);
        next_ += n;
        return part;
    }

  private:
    std::span<const uint8_t> data_;
    size_t next_ = 0;
};

} // namespace fuzzing
