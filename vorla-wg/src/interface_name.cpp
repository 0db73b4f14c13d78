#include "vorla-wg/interface_name.hpp"

#include <vorla-core/error.hpp>
#include <vorla-core/text.hpp>

#include <algorithm>

namespace vorla::wg {

namespace {

// IFNAMSIZ less the terminating NUL.
constexpr std::size_t LONGEST_NAME = 15;

char const* reason_to_refuse(std::string_view name)
{
    if (name.empty())
        return "it is empty";
    if (name.size() > LONGEST_NAME)
        return "it is longer than 15 bytes";
    if (name == "." || name == "..")
        return "\".\" and \"..\" are not link names";
    if (name.front() == '-')
        return "it starts with \"-\"";
    bool const plain = std::all_of(name.begin(), name.end(), [](char c) {
        return c != '/' && c != ':' && static_cast<unsigned char>(c) > ' ' && c != 0x7f;
    });
    // The kernel takes any byte but "/" and white space; a C1 control or a
    // bidirectional mark would reach every terminal that lists the link.
    if (!plain || core::has_control_character(name))
        return "it holds \"/\", \":\", white space or a control character";
    return nullptr;
}

}

void check_interface_name(std::string_view name)
{
    if (auto const* reason = reason_to_refuse(name))
        throw core::Error(reason).context(fmt::format("invalid interface name \"{}\"", core::escape_control(name)));
}

}
