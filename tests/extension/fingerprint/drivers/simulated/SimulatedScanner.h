// The state of a simulated scanner, as a test sets it in a control file, and the record of every
// call the simulated vendor library receives.
//
// The environment variable QETH_SIMULATED_SCANNERS names a directory. For vendor V ("suprema",
// "futronic", "hamster") the library reads V.conf there at every call and appends one line per
// call to V.calls ("<export> name=value ..."). Without the variable or the file, no scanner is
// attached. V.conf holds name=value lines:
//
//   attached=1          a scanner is attached
//   fingerOnFrom=N      the finger is on from the N-th finger test on (0-based; -1: never)
//   fingerOffFrom=M     ... and gone again from the M-th (-1: never)
//   width=W height=H    the image size (320 x 480 by default)
//   status.<export>=S   what that entry point answers instead of its success value
//   chatter=1           every call also prints a line on standard output
//
// and the vendor's own names (see each library). Finger tests are counted from the moment the
// control file was replaced (write a new file and rename it over the old one).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Qeth::Test::Simulated {

class Scanner {
public:
    explicit Scanner(const char* vendor) : vendor(vendor) {}

    // Reads the control file again; a new file restarts the count of finger tests.
    void refresh();
    long number(const std::string& name, long otherwise) const;
    std::string text(const std::string& name, const std::string& otherwise) const;
    bool attached() const { return number("attached", 0) != 0; }
    // The configured answer of an entry point, or its success value.
    long status(const std::string& entryPoint, long success) const { return number("status." + entryPoint, success); }
    // One finger test: whether the finger is on now. Counts the test.
    bool fingerOn();
    // Whether a finger will come at all.
    bool fingerWillCome() const { return number("fingerOnFrom", -1) >= 0; }
    int width() const { return static_cast<int>(number("width", 320)); }
    int height() const { return static_cast<int>(number("height", 480)); }

    void record(const std::string& line);
    // Enters one call of the library: the lock held, the control values fresh, the call recorded.
    std::unique_lock<std::mutex> enter(const std::string& call);

    std::mutex mutex;

private:
    std::string file(const char* suffix) const;

    const char* vendor;
    std::map<std::string, std::string> values;
    std::uintmax_t identity[3] = {0, 0, 0};
    long fingerTests = 0;
};

std::string hex(const void* pointer);

}  // namespace Qeth::Test::Simulated
