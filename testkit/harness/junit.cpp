#include "testkit/harness/junit.hpp"

#include <cstdio>

#include "testkit/os/utf8.hpp"

namespace testkit::junit {

namespace {

// Whether the UTF-8 sequence `c` (one whole character) is allowed by XML 1.0: tab, line feed,
// carriage return, and everything from U+0020 up except U+FFFE and U+FFFF (surrogates cannot
// occur in well-formed UTF-8).
bool allowed(std::string_view c) {
    const auto lead = static_cast<unsigned char>(c[0]);
    if (c.size() == 1) {
        return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r';
    }
    return c != "\xEF\xBF\xBE" && c != "\xEF\xBF\xBF";
}

std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void attribute(std::string& xml, std::string_view name, std::string_view value) {
    xml += ' ';
    xml += name;
    xml += "=\"";
    xml += escape(value);
    xml += '"';
}

}  // namespace

std::string escape(std::string_view text) {
    const std::string decoded = decode_utf8_lossy(std::string(text));
    std::string xml;
    xml.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size();) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(decoded[i]));
        const std::string_view c = std::string_view(decoded).substr(i, length);
        i += length;
        if (!allowed(c)) {
            xml += replacement_character;
        } else if (c == "&") {
            xml += "&amp;";
        } else if (c == "<") {
            xml += "&lt;";
        } else if (c == ">") {
            xml += "&gt;";
        } else if (c == "\"") {
            xml += "&quot;";
        } else if (c == "\r") {
            xml += "&#13;";
        } else {
            xml += c;
        }
    }
    return xml;
}

std::string render(std::string_view suite, const std::vector<test_case>& cases, double seconds) {
    std::size_t failures = 0;
    std::size_t skipped = 0;
    for (const test_case& c : cases) {
        failures += c.result == verdict::failed ? 1 : 0;
        skipped += c.result == verdict::ignored ? 1 : 0;
    }
    const auto counts = [&](std::string& xml) {
        attribute(xml, "name", suite);
        attribute(xml, "tests", std::to_string(cases.size()));
        attribute(xml, "failures", std::to_string(failures));
        attribute(xml, "errors", "0");
        attribute(xml, "skipped", std::to_string(skipped));
        attribute(xml, "time", number(seconds));
    };

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
    counts(xml);
    xml += ">\n  <testsuite";
    counts(xml);
    xml += ">\n";
    for (const test_case& c : cases) {
        xml += "    <testcase";
        attribute(xml, "name", c.name);
        attribute(xml, "classname", suite);
        attribute(xml, "time", number(c.seconds));
        attribute(xml, "file", c.file);
        attribute(xml, "line", std::to_string(c.line));
        switch (c.result) {
            case verdict::passed:
                xml += "/>\n";
                break;
            case verdict::failed: {
                const std::string_view first_line =
                    std::string_view(c.message).substr(0, std::string_view(c.message).find('\n'));
                xml += ">\n      <failure";
                attribute(xml, "message", first_line);
                attribute(xml, "type", "failure");
                xml += '>';
                xml += escape(c.message);
                xml += "</failure>\n    </testcase>\n";
                break;
            }
            case verdict::ignored:
                xml += ">\n      <skipped";
                attribute(xml, "message", c.message);
                xml += "/>\n    </testcase>\n";
                break;
        }
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

}  // namespace testkit::junit
