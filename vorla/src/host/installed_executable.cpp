// The capable executable's place: a folder only root can change, and a
// replacement that leaves no capable copy behind.
#include "vorla/host/host_setup.hpp"

#include "vorla/cli/io_error.hpp"

#include <vorla-core/file.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vorla::node {

namespace {

constexpr char const* CAPABILITY_ATTRIBUTE = "security.capability";

// Who besides root may change a folder, or nothing when no one may.
std::optional<std::string> others_who_may_change(struct stat const& status)
{
    if (status.st_uid != 0) {
        struct passwd const* owner = ::getpwuid(status.st_uid);
        return fmt::format("it belongs to {}", owner ? std::string(owner->pw_name) : std::to_string(status.st_uid));
    }
    if ((status.st_mode & S_IWOTH) != 0)
        return std::string("every user may write to it");
    if ((status.st_mode & S_IWGRP) != 0) {
        struct group const* group = ::getgrgid(status.st_gid);
        return fmt::format("group {} may write to it", group ? std::string(group->gr_name) : std::to_string(status.st_gid));
    }
    return std::nullopt;
}

// The file that a rename is about to replace lives on for any hard link to
// it: it keeps no capability and stays root's alone. What it had comes back
// when the rename fails.
class DisarmedFile {
public:
    explicit DisarmedFile(std::filesystem::path const& path)
        : m_file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
    {
        struct stat status { };
        if (!m_file || ::fstat(m_file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            m_file = {};
            return;
        }
        m_mode = status.st_mode & 07777;
        std::string capability(256, '\0');
        auto size = ::fgetxattr(m_file.get(), CAPABILITY_ATTRIBUTE, capability.data(), capability.size());
        if (size < 0 && errno != ENODATA && errno != ENOTSUP)
            throw core::Error::from_io(errno).context(fmt::format("read the capability of {}", path.string()));
        if (size >= 0) {
            capability.resize(static_cast<std::size_t>(size));
            m_capability = std::move(capability);
            if (::fremovexattr(m_file.get(), CAPABILITY_ATTRIBUTE) != 0)
                throw core::Error::from_io(errno).context(fmt::format("take the capability off {}", path.string()));
        }
        if (::fchmod(m_file.get(), m_mode & 0700) != 0) {
            auto error = core::Error::from_io(errno).context(fmt::format("take the group's rights off {}", path.string()));
            restore();
            throw error;
        }
    }

    void restore() const
    {
        if (!m_file)
            return;
        // The mode first: a change of mode leaves the capability alone.
        (void)::fchmod(m_file.get(), m_mode);
        if (m_capability)
            (void)::fsetxattr(m_file.get(), CAPABILITY_ATTRIBUTE, m_capability->data(), m_capability->size(), 0);
    }

private:
    core::UniqueFd m_file;
    mode_t m_mode = 0;
    std::optional<std::string> m_capability;
};

}

void refuse_a_folder_others_can_change(std::string_view doing)
{
    std::error_code resolve_error;
    auto const folder = std::filesystem::canonical(std::filesystem::path(INSTALLED_EXECUTABLE).parent_path(), resolve_error);
    if (resolve_error)
        return; // writing into it fails and says why
    // Whoever may change a folder on the way may put their own program under
    // the name that root's capable file is to have.
    std::filesystem::path walked = "/";
    auto check = [&](std::filesystem::path const& path) {
        struct stat status { };
        if (::lstat(path.c_str(), &status) != 0)
            return;
        if (auto who = others_who_may_change(status)) {
            throw core::Error::format("refusing to {} into {}: {} can be changed by others ({}), who could put their "
                                      "own program under the capable executable's name — make it root's alone first: "
                                      "sudo chown root {} && sudo chmod go-w {}",
                doing, folder.string(), path.string(), *who, path.string(), path.string());
        }
    };
    check(walked);
    for (auto const& part : folder.relative_path()) {
        walked /= part;
        check(walked);
    }
}

void replace_installed_executable(std::filesystem::path const& staged, std::string const& failure_context)
{
    DisarmedFile const replaced(INSTALLED_EXECUTABLE);
    std::error_code rename_error;
    std::filesystem::rename(staged, INSTALLED_EXECUTABLE, rename_error);
    if (rename_error) {
        replaced.restore();
        throw wrap_io_error(rename_error, failure_context);
    }
}

}
