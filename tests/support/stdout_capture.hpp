// Captures what this process writes to its standard output (file descriptor 1), by any means, for the
// lifetime of the object or until finish(). Nothing else may report to standard output meanwhile (no
// test assertions while it runs).
#pragma once

#include <string>

namespace vyn::test {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // False when standard output could not be redirected.
    bool ok() const { return saved_ >= 0; }
    // Restores standard output and returns everything written to it meanwhile.
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace vyn::test
