// Runs a command and prints its peak resident size, for the benchmark report's memory figure.
// A child's peak counts the pages it held before exec, which a fork copies from its parent: run
// from a process as large as Python the figure would be Python's. This wrapper is small, and
// prints its own size at the fork too, so that a figure it could have raised is seen as such.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// This process's resident size now. Not its own peak: that counts what it held before its exec,
// which is its parent's size again.
long residentKib() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr,
                     "usage: peak_resident COMMAND [ARGUMENT...]\n"
                     "Runs the command with its standard output discarded and prints\n"
                     "  peak_kib=N wrapper_kib=M status=S\n"
                     "N: the command's peak resident size; M: this wrapper's at the fork (an N as small may be M's);\n"
                     "S: the command's exit status (128 + signal when a signal ended it).\n");
        return 2;
    }
    const long wrapperKib = residentKib();
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "peak_resident: cannot fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "peak_resident: cannot run %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "peak_resident: cannot wait for %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
    }
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux gives ru_maxrss in kibibytes.
    std::printf("peak_kib=%ld wrapper_kib=%ld status=%d\n", usage.ru_maxrss, wrapperKib, exitStatus);
    return 0;
}
