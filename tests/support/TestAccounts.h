// Accounts and group memberships that tests make on the machine (root only): a system account with
// a group of its own, and, for the life of an object, another user in that group.
#pragma once

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/types.h>

namespace Qeth::Test {

// The account `name`, made when it is missing as a system account without a home folder whose
// primary group is a new group of the same name that nobody else belongs to (useradd
// --user-group). Null when there is none and it could not be made.
inline const passwd* testAccount(const std::string& name)
{
    if (const passwd* account = ::getpwnam(name.c_str())) return account;
    // A failure may only mean that another test made the account at the same time: looked up again.
    [[maybe_unused]] const int made = std::system(
        ("useradd --system --user-group --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str());
    return ::getpwnam(name.c_str());
}

// While it lives, another user belongs to the group `group`: listed as its member ("nobody", with
// gpasswd), or, with `primary`, a new account `qethgroupmate` whose primary group it is.
class ScopedGroupMate {
public:
    ScopedGroupMate(const std::string& group, bool primary) : group(group), primary(primary)
    {
        // One that a test ended before removing it goes first.
        if (primary) [[maybe_unused]] const int left = std::system(("userdel " + mate + " >/dev/null 2>&1").c_str());
        added = std::system((primary ? "useradd --system --no-create-home --no-user-group --shell /usr/sbin/nologin --gid " +
                                           group + " " + mate
                                     : "gpasswd --add nobody " + group)
                                .append(" >/dev/null 2>&1")
                                .c_str()) == 0;
    }
    ~ScopedGroupMate()
    {
        if (!added) return;
        [[maybe_unused]] const int removed =
            std::system((primary ? "userdel " + mate : "gpasswd --delete nobody " + group).append(" >/dev/null 2>&1").c_str());
    }
    ScopedGroupMate(const ScopedGroupMate&) = delete;
    ScopedGroupMate& operator=(const ScopedGroupMate&) = delete;

    bool made() const { return added; }

private:
    std::string group;
    bool primary;
    std::string mate = "qethgroupmate";
    bool added = false;
};

}  // namespace Qeth::Test
