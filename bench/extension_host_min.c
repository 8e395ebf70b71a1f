/* The least a native-messaging host can do, as the baseline of the
 * extension round trip: read one frame from standard input, answer the hello
 * with one frame on standard output, exit. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    uint32_t length = 0;
    if (fread(&length, sizeof length, 1, stdin) != 1 || length > (1u << 20)) {
        return 1;
    }
    char* body = malloc(length ? length : 1);
    if (body == NULL || fread(body, 1, length, stdin) != length) {
        return 1;
    }
    free(body);
    static const char reply[] = "{\"message\": \"ORVEL_HELLO_WEBPAGE\"}";
    const uint32_t n = (uint32_t)strlen(reply);
    fwrite(&n, sizeof n, 1, stdout);
    fwrite(reply, 1, n, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
