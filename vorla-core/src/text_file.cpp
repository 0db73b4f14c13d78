/*
 * Reads a whole file under a size bound and a final-link rule, then rejects content that is not
 * valid UTF-8. The rejection is a std::system_error whose code belongs to the "text file" category
 * defined here.
 */
#include "vorla-core/text_file.hpp"

#include <vorla-core/file.hpp>
#include <vorla-core/text.hpp>

namespace vorla::core {

namespace {

class TextFileCategory : public std::error_category {
public:
    char const* name() const noexcept override { return "text file"; }

    std::string message(int code) const override
    {
        switch (static_cast<TextFileErrc>(code)) {
        case TextFileErrc::InvalidUtf8:
            return "stream did not contain valid UTF-8";
        }
        // A code outside the enum still gets a message instead of an empty string.
        return "unknown text file error";
    }
};

}

std::error_code make_error_code(TextFileErrc code)
{
    // A single static instance, since error_codes compare categories by identity.
    static TextFileCategory const category;
    return { static_cast<int>(code), category };
}

std::string read_text_file(std::filesystem::path const& path, FinalLink link, std::size_t bound)
{
    std::string text = core::read_whole_file(path, link, bound);
    if (!core::is_valid_utf8(text))
        throw std::system_error(make_error_code(TextFileErrc::InvalidUtf8));
    return text;
}

}
