#include "testkit/harness/console_report.hpp"

#include <cstdio>
#include <ostream>

namespace testkit {

palette palette_for(bool colour) {
    if (!colour) {
        return {};
    }
    return {"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[0m"};
}

void reporter::start(std::size_t count) {
    out_ << "\nrunning " << count << (count == 1 ? " test\n" : " tests\n");
    out_.flush();
}

void reporter::finished(const test_descriptor& test, outcome result) {
    if (quiet_) {
        out_ << (result.result == verdict::passed   ? colours_.green
                 : result.result == verdict::failed ? colours_.red
                                                    : colours_.yellow)
             << (result.result == verdict::passed   ? '.'
                 : result.result == verdict::failed ? 'F'
                                                    : 'i')
             << colours_.reset;
        if (++printed_ % 88 == 0) {
            out_ << '\n';
        }
    } else {
        out_ << "test " << test.name << " ... ";
        switch (result.result) {
            case verdict::passed:
                out_ << colours_.green << "ok" << colours_.reset << '\n';
                break;
            case verdict::failed:
                out_ << colours_.red << "FAILED" << colours_.reset << '\n';
                break;
            case verdict::ignored:
                out_ << colours_.yellow << "ignored" << colours_.reset;
                if (!result.message.empty()) {
                    out_ << ", " << result.message;
                }
                out_ << '\n';
                break;
        }
    }
    out_.flush();
    outcomes_.emplace(&test, std::move(result));
}

bool reporter::summary(std::size_t filtered_out, double seconds) {
    if (quiet_ && printed_ % 88 != 0) {
        out_ << '\n';
    }
    std::size_t passed = 0;
    std::size_t ignored = 0;
    std::vector<const test_descriptor*> failed;
    for (const auto& [test, result] : outcomes_) {
        passed += result.result == verdict::passed ? 1 : 0;
        ignored += result.result == verdict::ignored ? 1 : 0;
        if (result.result == verdict::failed) {
            failed.push_back(test);
        }
    }
    if (!failed.empty()) {
        out_ << "\nfailures:\n";
        for (const test_descriptor* test : failed) {
            const std::string& message = outcomes_.at(test).message;
            out_ << "\n---- " << test->name << " ----\n";
            out_.write(message.data(), static_cast<std::streamsize>(message.size()));
            out_ << '\n';
        }
        out_ << "\nfailures:\n";
        for (const test_descriptor* test : failed) {
            out_ << "    " << test->name << '\n';
        }
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.2fs", seconds);
    out_ << "\ntest result: " << (failed.empty() ? colours_.green : colours_.red)
         << (failed.empty() ? "ok" : "FAILED") << colours_.reset << ". " << passed << " passed; "
         << failed.size() << " failed; " << ignored << " ignored; " << filtered_out
         << " filtered out; finished in " << time << "\n\n";
    out_.flush();
    return failed.empty();
}

std::vector<junit::test_case> reporter::junit_cases(
    std::span<const test_descriptor* const> tests) const {
    std::vector<junit::test_case> cases;
    for (const test_descriptor* test : tests) {
        const outcome& result = outcomes_.at(test);
        cases.push_back(junit::test_case{test->name, test->source_file, test->start_line,
                                         result.result, result.message, result.seconds});
    }
    return cases;
}

}  // namespace testkit
