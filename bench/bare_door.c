/* The limit the door is measured against: a program that does nothing but
 * what the caller can see. It writes the door's main-area screen (the
 * bytes in the file it is given) to the caller on descriptor 3 in one
 * write, then echoes every key through a blocking poll()/read() loop, a
 * backspace as "\b \b", as the door's line input does.
 *
 *   bare_door SCREEN_FILE
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

static char screen[65536];

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int f = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (f < 0) return 1;
    ssize_t length = read(f, screen, sizeof screen);
    close(f);
    if (length <= 0 || write(3, screen, (size_t)length) != length) return 1;
    for (;;) {
        struct pollfd p = {3, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) continue;
        char keys[256], echo[3 * sizeof keys];
        ssize_t n = read(3, keys, sizeof keys);
        if (n <= 0) return 0;
        size_t out = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (keys[i] == '\b') {
                echo[out++] = '\b', echo[out++] = ' ', echo[out++] = '\b';
            } else {
                echo[out++] = keys[i];
            }
        }
        if (write(3, echo, out) != (ssize_t)out) return 0;
    }
}
