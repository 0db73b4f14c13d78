/*
 * Loads and saves the default profile (server and token) in a TOML file named "credentials" under
 * the state folder. load reads the file if it exists, looks for a "default" table in the root and
 * takes its server and token fields. A missing file gives empty credentials, and a parse error is
 * rethrown with the file's path. save writes a fixed three-line TOML document with both values
 * quoted and escaped.
 */
#include "vorla/agent/credentials.hpp"

#include "vorla/agent/optional_text_file.hpp"
#include "vorla/agent/state_dir.hpp"

#include <vorla-core/backslash_escapes.hpp>
#include <vorla-core/secret_file.hpp>
#include <vorla-core/toml_reader.hpp>

#include <fmt/format.h>

namespace vorla::node {

namespace {

std::filesystem::path credentials_path()
{
    return state_dir() / "credentials";
}

Credentials read_credentials(core::TomlReader const& reader)
{
    Credentials credentials;
    reader.read_table(reader.root(), "struct Credentials", [&](std::string const& key, core::TomlValue const& table) {
        // Every other top-level table is skipped, so only "default" fills the profile.
        if (key != "default")
            return;
        reader.read_table(table, "struct Profile", [&](std::string const& field, core::TomlValue const& value) {
            if (field == "server")
                credentials.default_profile.server = reader.read_string(value);
            else if (field == "token")
                credentials.default_profile.token = reader.read_string(value);
        });
    });
    return credentials;
}

// A TOML basic string: quoted, with quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text)
{
    return core::quote_escaping_controls(text, core::ShortEscapes::WithBackspaceAndFormFeed,
        [](unsigned char c) { return fmt::format("\\u{:04X}", c); });
}

}

Credentials Credentials::load()
{
    auto const path = credentials_path();
    // Loading never creates the state folder; only save does.
    check_state_folder(path.parent_path(), MakeFolder::No);
    auto text = read_text_file_if_present(path);
    // An absent file is not an error: the caller gets a default-constructed Credentials with both
    // fields empty.
    if (!text)
        return {};
    try {
        core::TomlReader const reader(std::move(*text));
        return read_credentials(reader);
    } catch (core::TomlError& error) {
        throw core::Error(error.message()).context(fmt::format("parse {}", path.string()));
    }
}

std::filesystem::path Credentials::save() const
{
    auto const path = credentials_path();
    // A folder that cannot be made fails the write below.
    check_state_folder(path.parent_path(), MakeFolder::Yes);

    // Both values are escaped, so a token that contains a quote or a newline cannot break the
    // table or add a key.
    auto const text = fmt::format("[default]\nserver = {}\ntoken = {}\n", toml_string(default_profile.server),
        toml_string(default_profile.token));
    core::replace_secret_file(path, text);
    return path;
}

}
