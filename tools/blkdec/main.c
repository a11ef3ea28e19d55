/* blkdec: block-image decoder filter, standard input to standard output. */
#include <signal.h>
#include <unistd.h>

#include "tools/blkdec/blkdec.h"

static ssize_t read_stdin(void *ctx, void *buf, size_t n) {
    (void)ctx;
    return read(STDIN_FILENO, buf, n);
}

static ssize_t write_stdout(void *ctx, const void *buf, size_t n) {
    (void)ctx;
    return write(STDOUT_FILENO, buf, n);
}

int main(int argc, char **argv) {
    (void)argc;
    /* A reader that went away must show as EPIPE (a normal end), not kill us. */
    signal(SIGPIPE, SIG_IGN);
    const struct blkdec_io io = {NULL, read_stdin, write_stdout};
    return blkdec_serve(argv[0] != NULL ? argv[0] : "blkdec", &io, stderr);
}
