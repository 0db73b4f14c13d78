#pragma once

// A child process that holds a lock on a file until it goes: the process
// that is no agent, beside the agents of the tests.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace vorla::test {

class LockHolderProcess {
public:
    // Opens path (read-only for a read lock) and takes the lock of type
    // (F_RDLCK, F_WRLCK) over the whole file with command (F_OFD_SETLK,
    // F_SETLK), as user when one is given.
    LockHolderProcess(std::filesystem::path const& path, int command, short type, std::optional<uid_t> user = std::nullopt)
    {
        int told[2];
        if (::pipe(told) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        if (m_pid == 0) {
            ::close(told[0]);
            char held = 'n';
            bool const became = !user
                || (::setgroups(0, nullptr) == 0 && ::setresgid(*user, *user, *user) == 0
                    && ::setresuid(*user, *user, *user) == 0);
            int const file = became ? ::open(path.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC) : -1;
            struct flock request { };
            request.l_type = type;
            request.l_whence = SEEK_SET;
            if (file >= 0 && ::fcntl(file, command, &request) == 0)
                held = 'y';
            (void)!::write(told[1], &held, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(told[1]);
        char held = 0;
        m_held = ::read(told[0], &held, 1) == 1 && held == 'y';
        ::close(told[0]);
    }
    ~LockHolderProcess()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    LockHolderProcess(LockHolderProcess const&) = delete;
    LockHolderProcess& operator=(LockHolderProcess const&) = delete;

    pid_t pid() const { return m_pid; }
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    bool m_held = false;
};

}
