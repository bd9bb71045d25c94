#include "src/json_text.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "src/json_input.hpp"

namespace tolv {

namespace {

using json = nlohmann::json;

// Builds the document from nlohmann's SAX events, as `json::parse` does, but refuses the first
// value past a limit before it is allocated, which stops the parse there. nlohmann's parser
// callback could only drop such a value and parse on, short of throwing through the parser.
class bounded_builder final : public nlohmann::json_sax<json> {
  public:
    bounded_builder(json_input& input, std::size_t value_limit)
        : input_(input), value_limit_(value_limit) {}

    // The document, once the parse has succeeded.
    json& document() { return root_; }
    json_fault fault() const { return fault_; }

    bool null() override { return add(nullptr) != nullptr; }
    bool boolean(bool value) override { return add(value) != nullptr; }
    bool number_integer(number_integer_t value) override { return add_number(value); }
    bool number_unsigned(number_unsigned_t value) override { return add_number(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return add_number(value);
    }
    // nlohmann documents that the string may be moved, which saves a copy of a long one.
    bool string(string_t& value) override { return add(std::move(value)) != nullptr; }
    // JSON text has no binary values; the interface asks for the event all the same.
    bool binary(binary_t& value) override { return add(std::move(value)) != nullptr; }
    bool start_object(std::size_t /*size*/) override { return open(json::object()); }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*size*/) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const json::exception& /*error*/) override {
        fault_ = json_fault::invalid;
        return false;
    }

  private:
    // A number as the parser read it, or, where the input stood `0` in for a large number, that
    // number's value.
    template <typename number>
    bool add_number(number value) {
        if (const std::optional<double> large = input_.take_large_number()) {
            return add(*large) != nullptr;
        }
        return add(value) != nullptr;
    }

    // Puts `value` where the text has it: as the document, behind the open array, or under the
    // last key of the open object, where a repeated key replaces the earlier value as in
    // `json::parse`. Gives where it went, or null when it is one value too many.
    json* add(json&& value) {
        if (values_ == value_limit_) {
            fault_ = json_fault::too_many_values;
            return nullptr;
        }
        ++values_;
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[std::move(key_)];
        slot = std::move(value);
        return &slot;
    }

    // The pointers in `open_` stay valid: only the innermost open container grows, and none of
    // its elements is open.
    bool open(json&& container) {
        if (open_.size() == json_depth_limit) {
            fault_ = json_fault::too_deep;
            return false;
        }
        json* const added = add(std::move(container));
        if (added == nullptr) {
            return false;
        }
        open_.push_back(added);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    json_input& input_;
    std::size_t value_limit_;
    json root_;
    std::vector<json*> open_;
    json::string_t key_;
    std::size_t values_ = 0;
    json_fault fault_ = json_fault::none;
};

}  // namespace

parsed_json parse_json_text(std::string_view text, std::size_t string_limit,
                            std::size_t value_limit) {
    if (text.find('\0') != std::string_view::npos) {
        return {json(json::value_t::discarded), json_fault::invalid};
    }
    json_input input(text, string_limit);
    bounded_builder builder(input, value_limit);
    if (!json::sax_parse(input.begin(), input.end(), &builder)) {
        // A limit of the document sets its own fault; a syntax error sets `invalid` through
        // `parse_error`, and so does the end of the input at a string past its limit, which the
        // input knows for what it is.
        json_fault fault = builder.fault();
        if (input.string_too_long()) {
            fault = json_fault::string_too_long;
        }
        return {json(json::value_t::discarded),
                fault == json_fault::none ? json_fault::invalid : fault};
    }
    return {std::move(builder.document()), json_fault::none};
}

std::string json_limit_problem(json_fault fault, std::size_t string_limit,
                               std::size_t value_limit) {
    switch (fault) {
        case json_fault::too_deep:
            return "is nested too deeply: more than " + std::to_string(json_depth_limit) +
                   " levels of arrays and objects";
        case json_fault::too_many_values:
            return "holds too many values: more than " + std::to_string(value_limit);
        case json_fault::string_too_long:
            return "holds a string longer than " + std::to_string(string_limit) + " bytes";
        case json_fault::none:
        case json_fault::invalid:
            break;
    }
    return {};
}

}  // namespace tolv
