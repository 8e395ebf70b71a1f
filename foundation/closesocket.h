// Portability shim: code shared with platforms whose sockets are not file
// descriptors closes them through closesocket(); here that is plain close().
#pragma once

#include <unistd.h>

inline int closesocket(int fd) {
    return ::close(fd);
}
