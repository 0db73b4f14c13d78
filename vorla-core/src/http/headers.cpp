#include "vorla-core/http/headers.hpp"

#include <algorithm>

namespace vorla::core {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}

bool header_name_equals(std::string_view left, std::string_view right)
{
    return left.size() == right.size()
        && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

Headers::Headers(std::initializer_list<Field> fields)
    : m_fields(fields)
{
}

void Headers::add(std::string name, std::string value)
{
    m_fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value)
{
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name)
{
    std::erase_if(m_fields, [&](Field const& field) { return header_name_equals(field.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const
{
    for (auto const& [field_name, value] : m_fields) {
        if (header_name_equals(field_name, name))
            return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (auto const& [field_name, value] : m_fields) {
        if (header_name_equals(field_name, name))
            values.push_back(value);
    }
    return values;
}

}
