#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testkit/os/utf8.hpp"

// XML text: escaping any bytes into well-formed character data and attribute values, for the
// JUnit report (junit.hpp), which keeps only the document's shape.
namespace testkit::xml {

// Where a document goes, piece by piece, so that no document is ever built whole in memory.
class sink {
  public:
    virtual ~sink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// A sink that appends to a string, for tests and small documents.
class string_sink final : public sink {
  public:
    explicit string_sink(std::string& text) : text_(text) {}
    void write(std::string_view bytes) override { text_.append(bytes); }

  private:
    std::string& text_;
};

// Writes `text` to `out` as XML character data: decoded as UTF-8 with invalid sequences
// replaced, characters that XML 1.0 does not allow replaced with U+FFFD, and markup characters
// escaped, so any bytes give a well-formed document. Carriage returns are kept as references,
// which parsers do not normalise away.
void write_escaped(sink& out, std::string_view text);

// The same as one string.
std::string escape(std::string_view text);

// Writes ` name="value"`, the value escaped as character data is, and its tabs and line feeds
// as references too, which attribute-value normalisation keeps.
void write_attribute(sink& out, std::string_view name, std::string_view value);

// Where escaped text stands. Character data keeps tabs and line feeds as they are; an attribute
// value needs them as references, since a parser turns each one in an attribute into a space.
enum class context : std::uint8_t { text, attribute };

// What stands in the document for the character that starts at `p[i]`, and how many bytes that
// character spans; an empty `text` keeps it as it is. XML 1.0 allows tab, line feed, carriage
// return, and everything from U+0020 up except U+FFFE and U+FFFF (surrogates cannot occur in
// well-formed UTF-8); markup characters become references.
struct substitute {
    std::string_view text;
    std::size_t length;
};

template <context where>
substitute substitute_at(const unsigned char* p, std::size_t size, std::size_t i) {
    constexpr bool in_attribute = where == context::attribute;
    const unsigned char c = p[i];
    switch (c) {
        case '&':
            return {"&amp;", 1};
        case '<':
            return {"&lt;", 1};
        case '>':
            return {"&gt;", 1};
        case '"':
            return {"&quot;", 1};
        case '\r':
            return {"&#13;", 1};
        case '\t':
            return {in_attribute ? "&#9;" : std::string_view(), 1};
        case '\n':
            return {in_attribute ? "&#10;" : std::string_view(), 1};
        case 0xEF:
            // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
            if (i + 2 < size && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) {
                return {replacement_character, 3};
            }
            return {{}, 1};
        default:
            return {c < 0x20 ? replacement_character : std::string_view(), 1};
    }
}

// Whether `substitute_at` may change the character that starts with byte `c`: the one list of the
// bytes that need a look. Written with bitwise operators and no branches, so that `plain_block`,
// which applies it to a whole block, compiles to vector instructions.
constexpr bool may_change(unsigned char c, context where) {
    const bool in_attribute = where == context::attribute;
    return static_cast<bool>(((c < 0x20) & (((c != '\t') & (c != '\n')) | in_attribute)) |
                             (c == '&') | (c == '<') | (c == '>') | (c == '"') | (c == 0xEF));
}

template <context where>
constexpr auto may_change_table = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        table[c] = may_change(static_cast<unsigned char>(c), where);
    }
    return table;
}();

constexpr std::size_t block = 32;

// Whether none of the `block` bytes at `p` is one that `substitute_at` may change. A plain loop
// over a fixed count, so that the compiler checks the block with vector instructions.
template <context where>
bool plain_block(const unsigned char* p) {
    bool special = false;
    for (std::size_t i = 0; i < block; ++i) {
        special |= may_change(p[i], where);
    }
    return !special;
}

// Hands well-formed UTF-8 `text`, escaped, to `emit` stretch by stretch, as `escape_stretches`
// does: the runs that need no change go out as they stand.
template <context where, typename Emit>
bool escape_well_formed(std::string_view text, Emit& emit) {
    const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t run = 0;  // where the bytes not yet handed on start
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= block && plain_block<where>(p + i)) {
            i += block;
            continue;
        }
        const std::size_t end = std::min(size, i + block);
        while (i < end) {
            if (!may_change_table<where>[p[i]]) {
                ++i;
                continue;
            }
            const substitute s = substitute_at<where>(p, size, i);
            if (!s.text.empty()) {
                const std::string_view plain = text.substr(run, i - run);
                if ((!plain.empty() && !emit(plain, plain)) ||
                    !emit(text.substr(i, s.length), s.text)) {
                    return false;
                }
                run = i + s.length;
            }
            i += s.length;
        }
    }
    const std::string_view rest = text.substr(run);
    return rest.empty() || emit(rest, rest);
}

// Hands `text`, escaped for `where`, to `emit(source, written)` stretch by stretch, in order:
// `source` is the bytes of `text` that the stretch stands for and `written` what the document
// holds for them, the very same view when they stand as they are. `text` is decoded as
// `decode_utf8_lossy` does, each maximal ill-formed subpart becoming one U+FFFD; this loop, rather
// than `decode_utf8_lossy_to`, because a bounded text must know which bytes each replacement
// stands for. Stops, and returns false, as soon as `emit` returns false.
template <context where, typename Emit>
bool escape_stretches(std::string_view text, Emit&& emit) {
    while (!text.empty()) {
        const std::size_t valid = valid_utf8_prefix(text);
        if (!escape_well_formed<where>(text.substr(0, valid), emit)) {
            return false;
        }
        text.remove_prefix(valid);
        if (!text.empty()) {
            const std::size_t invalid = ill_formed_prefix(text);
            if (!emit(text.substr(0, invalid), replacement_character)) {
                return false;
            }
            text.remove_prefix(invalid);
        }
    }
    return true;
}

}  // namespace testkit::xml
