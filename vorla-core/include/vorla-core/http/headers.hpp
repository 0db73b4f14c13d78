#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla::core {

// HTTP header fields in the order they were added. Names compare without
// regard to case, as HTTP wants; a name may stand more than once.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    // Appends a field, keeping any others of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of this name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first field of this name.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    std::vector<Field> const& fields() const { return m_fields; }
    auto begin() const { return m_fields.begin(); }
    auto end() const { return m_fields.end(); }
    bool empty() const { return m_fields.empty(); }

private:
    std::vector<Field> m_fields;
};

bool header_name_equals(std::string_view left, std::string_view right);

// Whether a Host field value names one host as a URI's authority does
// (RFC 3986, section 3.2.2), without user information: a registered name, an
// IPv4 address or a bracketed IP literal, with an optional port; or nothing.
// A list of hosts is not one: a comma is refused.
bool is_valid_host(std::string_view value);

}
