#include "vorla/agent/up_pid_file.hpp"

#include "vorla/agent/node_context.hpp"
#include "vorla/agent/state_dir.hpp"

#include <vorla-api/tokens.hpp>
#include <vorla-core/error.hpp>
#include <vorla-core/file.hpp>
#include <vorla-core/text.hpp>
#include <vorla-core/text_file.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <exception>

namespace vorla::node {

namespace {

// A pid file is a number; anything larger is none.
constexpr std::size_t PID_FILE_BOUND = 4096;

// A file of the state folder, read without following a link put in its
// place: nullopt when it is not there or cannot be read; a link, or a file
// that is no regular file of a pid's size, is refused, named.
std::optional<std::string> read_state_file(std::filesystem::path const& path)
{
    check_state_folder(path.parent_path(), MakeFolder::No);
    try {
        return core::read_whole_file(path, core::FinalLink::Refuse, PID_FILE_BOUND);
    } catch (core::FileRefused const& refusal) {
        throw core::file_error(refusal);
    } catch (std::system_error const&) {
        return std::nullopt;
    }
}

std::filesystem::path absolute_path(std::filesystem::path const& path)
{
    std::error_code ignored;
    auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
    return absolute.empty() ? path : absolute;
}

// Letters, digits, "-", "_" and "." of the state file's stem, at most 32.
std::string file_name_part(std::string const& stem)
{
    std::string part;
    for (char c : stem) {
        if (part.size() == 32)
            break;
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.';
        part += plain ? c : '_';
    }
    return part.empty() ? "state" : part;
}

void remove_pid_file(std::filesystem::path const& pid_file)
{
    std::error_code ignored;
    std::filesystem::remove(pid_file, ignored);
    // What older builds kept beside it.
    std::filesystem::remove(pid_file.string() + ".start", ignored);
}

}

std::filesystem::path up_pid_file(Cli const& cli)
{
    auto const dir = state_dir();
    auto const state = absolute_path(state_path(cli));
    if (state == absolute_path(dir / "agent.json"))
        return dir / "up.pid";
    auto const hash = api::hash_token(state.string()).substr(0, 8);
    return dir / fmt::format("up-{}-{}.pid", file_name_part(state.stem().string()), hash);
}

bool write_up_pid(std::filesystem::path const& pid_file)
{
    check_state_folder(pid_file.parent_path(), MakeFolder::Yes);
    return !core::write_file_atomically(pid_file, std::to_string(::getpid()), 0666);
}

void remove_own_up_pid(std::filesystem::path const& pid_file) noexcept
{
    try {
        auto content = read_state_file(pid_file);
        if (content && core::trim_white_space(*content) == std::to_string(::getpid()))
            remove_pid_file(pid_file);
    } catch (std::exception const&) {
    }
}

std::optional<pid_t> pid_to_stop(std::string_view content, pid_t own_pid)
{
    auto const text = core::trim_white_space(content);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    pid_t pid = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (failure != std::errc {} || end != text.data() + text.size() || pid <= 0 || pid == own_pid)
        return std::nullopt;
    return pid;
}

std::optional<pid_t> pid_in_file(std::filesystem::path const& pid_file)
{
    auto const content = read_state_file(pid_file);
    return content ? pid_to_stop(*content, ::getpid()) : std::nullopt;
}

void remove_up_pid_of(std::filesystem::path const& pid_file, std::optional<pid_t> pid) noexcept
{
    try {
        auto const content = read_state_file(pid_file);
        auto const named = content ? pid_to_stop(*content, ::getpid()) : std::nullopt;
        if (content && (!pid || !named || named == pid))
            remove_pid_file(pid_file);
    } catch (std::exception const&) {
        // A link in its place is left as it is.
    }
}

}
