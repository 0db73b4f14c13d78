#include "vorla-core/utf8.hpp"

namespace vorla::core {

namespace {

// What a lead byte needs (the well-formed table of the Unicode standard): the
// sequence's length and the range of its second byte; length 0 for a byte
// that starts none.
struct LeadRule {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

LeadRule rule_of(unsigned char lead)
{
    if (lead < 0x80)
        return { 1 };
    if (lead >= 0xC2 && lead <= 0xDF)
        return { 2 };
    if (lead >= 0xE0 && lead <= 0xEF)
        return { 3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF) };
    if (lead >= 0xF0 && lead <= 0xF4)
        return { 4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF) };
    return {};
}

// How many bytes at the start of text (not empty) follow the rule of its
// lead: the whole sequence when well-formed, else its maximal subpart (at
// least the lead itself).
std::size_t matched_length(std::string_view text, LeadRule const& rule)
{
    if (rule.length <= 1 || text.size() < 2)
        return 1;
    auto const second = static_cast<unsigned char>(text[1]);
    if (second < rule.low || second > rule.high)
        return 1;
    std::size_t end = 2;
    while (end < rule.length && end < text.size() && is_utf8_continuation(text[end]))
        ++end;
    return end;
}

}

std::optional<Utf8Char> decode_utf8(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    auto const lead = static_cast<unsigned char>(text[0]);
    LeadRule const rule = rule_of(lead);
    if (rule.length == 0 || matched_length(text, rule) != rule.length)
        return std::nullopt;
    static constexpr unsigned char LEAD_BITS[] = { 0, 0x7F, 0x1F, 0x0F, 0x07 };
    char32_t value = lead & LEAD_BITS[rule.length];
    for (std::size_t i = 1; i < rule.length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return Utf8Char { value, rule.length };
}

bool is_valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        if (!decoded)
            return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

std::string replace_ill_formed_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        LeadRule const rule = rule_of(static_cast<unsigned char>(bytes[0]));
        std::size_t const length = matched_length(bytes, rule);
        if (rule.length != 0 && length == rule.length)
            text.append(bytes.substr(0, length));
        else
            text += "\xEF\xBF\xBD";
        bytes.remove_prefix(length);
    }
    return text;
}

std::size_t loose_utf8_length(std::string_view text)
{
    auto const lead = static_cast<unsigned char>(text[0]);
    std::size_t const announced = lead < 0xC0 ? 1 : lead < 0xE0 ? 2
        : lead < 0xF0                                           ? 3
                                                                : 4;
    std::size_t length = 1;
    while (length < announced && length < text.size() && is_utf8_continuation(text[length]))
        ++length;
    return length;
}

}
