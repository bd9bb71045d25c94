/*
 * Streams text to a sink as escaped XML, for character data and attribute values alike.
 */
#include "testkit/harness/xml_text.hpp"

namespace testkit::xml {

namespace {

template <context where>
void write_escaped_for(sink& out, std::string_view text) {
    // Returning false here would end the escaping early and cut the text short.
    escape_stretches<where>(text, [&out](std::string_view, std::string_view written) {
        out.write(written);
        return true;
    });
}

}  // namespace

void write_escaped(sink& out, std::string_view text) {
    write_escaped_for<context::text>(out, text);
}

std::string escape(std::string_view text) {
    std::string xml;
    xml.reserve(text.size());
    string_sink out(xml);
    write_escaped(out, text);
    return xml;
}

void write_attribute(sink& out, std::string_view name, std::string_view value) {
    out.write(" ");
    // The name goes out unescaped, so it must already be a valid XML name.
    out.write(name);
    out.write("=\"");
    write_escaped_for<context::attribute>(out, value);
    out.write("\"");
}

}  // namespace testkit::xml
