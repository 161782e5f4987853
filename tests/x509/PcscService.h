// Starts the PC/SC daemon (and, on demand, a virtual card in the first vpcd reader) for one test
// and stops them again.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// The parent's environment, copied into each child after the extra entries.
extern char** environ;

namespace Qeth::Test {

class PcscService {
public:
    // start and socketExists judge whether a daemon is up only by a socket at this path.
    static constexpr const char* socketPath = "/run/pcscd/pcscd.comm";

    static bool socketExists()
    {
        struct stat info {};
        return ::stat(socketPath, &info) == 0 && S_ISSOCK(info.st_mode);
    }

    // False when pcscd cannot be started here.
    bool start()
    {
        if (socketExists()) return false;  // another daemon owns the service
        // --foreground keeps the daemon in the spawned process, so stop signals and reaps the
        // daemon itself.
        pcscd = spawn({"/usr/sbin/pcscd", "--foreground"}, {});
        // A failed spawn gives pid 0; otherwise this waits up to about five seconds for the socket
        // to appear.
        return pcscd > 0 && waitFor([] { return socketExists(); });
    }

    // A virtual ISO 7816 card in "Virtual PCD 00 00" (the vicc program of vsmartcard).
    bool insertCard(const std::string& scratch)
    {
        // With this directory on PYTHONPATH, its Crypto link lets the card program import Crypto
        // from the Cryptodome package.
        const std::string shim = scratch + "/python";
        ::mkdir(shim.c_str(), 0700);
        ::symlink("/usr/lib/python3/dist-packages/Cryptodome", (shim + "/Crypto").c_str());
        vicc = spawn({"/usr/bin/vicc", "-t", "iso7816"},
                     {"PYTHONPATH=/usr/lib/python3/site-packages/virtualsmartcard:" + shim});
        // This only says the process started; nothing waits for the card to reach the reader.
        return vicc > 0;
    }

    ~PcscService()
    {
        // Stops the card before the daemon; stop skips a process that was never started.
        stop(vicc);
        stop(pcscd);
    }

    template <typename Condition>
    static bool waitFor(Condition condition)
    {
        // 100 polls 50 ms apart; the condition is tested before each sleep, so one that is already
        // true returns at once.
        for (int i = 0; i < 100; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    static pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment)
    {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> environment(extraEnvironment);
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // posix_spawn does no PATH search, so argv[0] must be a full path; stdin, stdout and
        // stderr go to /dev/null.
        const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return result == 0 ? pid : 0;
    }

    static void stop(pid_t& pid)
    {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Reset so that a repeated stop does nothing.
        pid = 0;
    }

    pid_t pcscd = 0;
    pid_t vicc = 0;
};

}  // namespace Qeth::Test
