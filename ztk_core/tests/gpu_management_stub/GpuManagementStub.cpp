// Stands in for the GPU management program: writes one line to each of its
// outputs and succeeds.

#include <unistd.h>

int main()
{
    static const char out[] = "stub normal output\n";
    static const char err[] = "stub error output\n";
    if (write(STDOUT_FILENO, out, sizeof(out) - 1) < 0 || write(STDERR_FILENO, err, sizeof(err) - 1) < 0) {
        return 2;
    }
    return 0;
}
