// Finding records in the text of the shared trace log.
#pragma once

#include <sstream>
#include <string>

namespace tarvo::test {

// Whether a record of `level` under `module` has a message starting with
// `message`. A record reads "NNNNN,NN date time level ... file:line - 'module' message".
inline bool HasRecord(const std::string& log, int level, const std::string& module,
                      const std::string& message) {
    std::istringstream lines(log);
    std::string line;
    const std::string tail = " - '" + module + "' " + message;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string header, date, time, lvl;
        fields >> header >> date >> time >> lvl;
        if (lvl == std::to_string(level) && line.find(tail) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// How many records under `module` have a message starting with `message`.
inline int CountRecords(const std::string& log, const std::string& module,
                        const std::string& message) {
    int n = 0;
    const std::string tail = " - '" + module + "' " + message;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace tarvo::test
