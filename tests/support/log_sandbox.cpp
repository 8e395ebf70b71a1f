/*
 * Resets the trace log's process state around one scenario inside a private scratch folder. On
 * destruction it deletes the kernel objects the log left for both scopes. m_env is built before
 * the constructor body runs and is destroyed after the destructor body.
 */
#include "tests/support/log_sandbox.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "foundation/dsLogServiceAPILib.h"

namespace tarvo::test {

LogSandbox::LogSandbox() {
    dslog::ResetProcessStateForTesting();
    unsetenv("BRKS_LOG_NAME");
}

LogSandbox::~LogSandbox() {
    DSLogCloseFile();
    dslog::ResetProcessStateForTesting();
    unsetenv("BRKS_LOG_NAME");
    // This runs while the scratch folder still exists, which ftok needs. semget with no flags only
    // finds an existing set, so absent ones are skipped.
    for (bool global : {true, false}) {
        shm_unlink(dslog::SharedMemoryObjectName(global).c_str());
        const key_t key = ftok(dslog::LockDirectory(global).c_str(), 1);
        const int id = key == -1 ? -1 : semget(key, 0, 0);
        if (id >= 0) {
            semctl(id, 0, IPC_RMID);
        }
    }
}

bool LogSandbox::AttachAtLevel(int level) {
    return DSLogInitialize() == 1 && DSLogSetTraceLevel(0, 1, level) == 1;
}

std::string LogSandbox::Dir() const {
    return dslog::LockDirectory(true);
}

std::string LogSandbox::Contents() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_env.dir(), ec)) {
        if (entry.is_regular_file() && entry.path().filename() == "TarvoClient.log") {
            all += ReadFile(entry.path().string());
        }
    }
    return all;
}

}  // namespace tarvo::test
