#pragma once

// The host commands write to fixed system paths. Tests run them in a private
// mount namespace with empty tmpfs over those directories and a private
// overlay over /etc (so users and groups made there stay there, and this
// machine's own group vorla is not there), and with small recording shell
// scripts standing in for setcap, modprobe, systemctl, groupadd and usermod
// as the only programs on PATH.
#include "skip_unless_able.hpp"
#include "test_support.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorla::test {

inline std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

inline std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What a host command left behind.
struct HostRun {
    ProcessResult process;
    // The stand-ins' calls in order: "name arg arg".
    std::vector<std::string> calls;
    // "path mode group size" of every file in the three directories, sorted.
    std::vector<std::string> files;
    // Content of the unit file and of the module list, when they exist.
    std::optional<std::string> unit;
    std::optional<std::string> module_list;
};

class HostSandbox {
public:
    // Why the sandbox cannot be made here, or empty.
    static std::string unavailable_reason()
    {
        if (!have_root())
            return "needs root for a private mount namespace";
        auto probe = run_process({ "unshare", "--mount", "--propagation", "private", "true" });
        if (probe.status != 0)
            return "unshare --mount failed: " + probe.err;
        return "";
    }

    HostSandbox() { std::filesystem::create_directory(m_dir / "bin"); }

    // A recording stand-in that exits with `status`, or with the status given
    // for an exact argument text.
    void stand_in(std::string const& name, int status = 0, std::map<std::string, int> const& by_arguments = {})
    {
        std::string script = "#!/bin/sh\nprintf '%s\\n' " + shell_quote(name) + "\" $*\" >> "
            + shell_quote((m_dir / "calls").string()) + "\ncase \"$*\" in\n";
        for (auto const& [arguments, code] : by_arguments)
            script += "  " + shell_quote(arguments) + ") exit " + std::to_string(code) + " ;;\n";
        script += "esac\nexit " + std::to_string(status) + "\n";
        auto path = m_dir / "bin" / name;
        write_file(path, script);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

    // A recording stand-in that then runs the system's own program of that
    // name (in the sandbox, groupadd and usermod act on its /etc alone).
    void pass_through(std::string const& name)
    {
        auto found = run_process({ "sh", "-c", "PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v " + name }).out;
        std::string script = "#!/bin/sh\nprintf '%s\\n' " + shell_quote(name) + "\" $*\" >> "
            + shell_quote((m_dir / "calls").string()) + "\nexec " + shell_quote(found.substr(0, found.find('\n')))
            + " \"$@\"\n";
        auto path = m_dir / "bin" / name;
        write_file(path, script);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

    std::filesystem::path const& dir() const { return m_dir.path(); }

    // Runs a shell snippet in the sandbox. In it, `vorla ARGS` runs the
    // executable named by $VORLA (the built one unless changed) with only the
    // stand-ins on PATH, and `vorla_without_rights ARGS` does the same without
    // the capabilities that let root write into directories it may not write.
    HostRun run(std::string const& setup, std::string const& snippet, ProcessOptions options = {})
    {
        auto out = m_dir / "out";
        std::filesystem::create_directory(out);
        std::string stand_ins = shell_quote((m_dir / "bin").string());
        auto layers = shell_quote((m_dir / "etc-layers").string());
        std::filesystem::create_directory(m_dir / "etc-layers");
        // The overlay's upper layer on a tmpfs of its own: an overlay (the
        // kernel test VM's root) cannot be one.
        std::string script = "set -e\n"
                             "mount -t tmpfs vorla-test "
            + layers + "\nmkdir " + layers + "/upper " + layers
            + "/work\n"
              "mount -t overlay vorla-test -o lowerdir=/etc,upperdir="
            + layers + "/upper,workdir=" + layers
            + "/work /etc\n"
              // Every case starts from a host without the group, whatever this
              // machine holds: a case that wants one makes it.
              "sed -i '/^vorla:/d' /etc/group\n"
              "if [ -e /etc/gshadow ]; then sed -i '/^vorla:/d' /etc/gshadow; fi\n"
              "for d in /usr/local/bin /etc/systemd/system /etc/modules-load.d; do\n"
              "  mount -t tmpfs -o mode=0755 vorla-test \"$d\"\n"
              "done\n"
              "VORLA="
            + shell_quote(VORLA_EXECUTABLE)
            + "\n"
              "vorla() { /usr/bin/env PATH="
            + stand_ins
            + " \"$VORLA\" \"$@\"; }\n"
              "vorla_without_rights() { /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search "
              "/usr/bin/env PATH="
            + stand_ins + " \"$VORLA\" \"$@\"; }\n" + setup
            + "\nset +e\n" + snippet
            + "\nstatus=$?\n"
              "find /usr/local/bin /etc/systemd/system /etc/modules-load.d -mindepth 1 -printf '%p %m %g %s\\n' "
              "| sort > "
            + shell_quote((out / "files").string()) + "\ncp /etc/systemd/system/vorla.service "
            + shell_quote((out / "unit").string()) + " 2>/dev/null\ncp /etc/modules-load.d/wireguard.conf "
            + shell_quote((out / "modules").string()) + " 2>/dev/null\nexit $status\n";
        HostRun result;
        result.process = run_process({ "unshare", "--mount", "--propagation", "private", "sh", "-c", script }, options);
        if (std::filesystem::exists(m_dir / "calls"))
            result.calls = lines_of(read_file(m_dir / "calls"));
        // Not there when the script was killed: its status says why.
        if (std::filesystem::exists(out / "files"))
            result.files = lines_of(read_file(out / "files"));
        if (std::filesystem::exists(out / "unit"))
            result.unit = read_file(out / "unit");
        if (std::filesystem::exists(out / "modules"))
            result.module_list = read_file(out / "modules");
        std::filesystem::remove_all(out);
        std::filesystem::remove(m_dir / "calls");
        return result;
    }

private:
    TempDir m_dir;
};

}
