// Linked into every test program: the tests talk only to servers they start on 127.0.0.1, so the
// caller's proxy settings must not reach the agent's HTTP and FTP code or the programs the tests start,
// and log lines are compared without colour. Set before main, while the process has one thread.
#include <cstdlib>
#include <initializer_list>

namespace {

[[maybe_unused]] const bool kHermetic = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "ftp_proxy", "FTP_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("NO_COLOR", "1", 1);
    return true;
}();

}  // namespace
