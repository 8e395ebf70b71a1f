// Parameter tables for the launcher core's tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/dshash.h"

namespace tarvo::test {

// A parameter table as the gateway client fills one: values are malloc'd
// copies (a null value stays null), freed with the table.
class ParamTable {
  public:
    ParamTable() = default;
    ParamTable(std::initializer_list<std::pair<const char*, const char*>> entries) {
        for (const auto& [key, value] : entries) {
            m_table.insert(key, value != nullptr ? strdup(value) : nullptr);
        }
    }
    explicit ParamTable(const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [key, value] : entries) {
            m_table.insert(key.c_str(), strdup(value.c_str()));
        }
    }
    ~ParamTable() {
        for (DSHashItem* it = m_table.getFirst(); it != nullptr; it = m_table.getNext(it)) {
            std::free(DSHash::getValue(it));
        }
    }
    ParamTable(const ParamTable&) = delete;
    ParamTable& operator=(const ParamTable&) = delete;
    DSHash* get() { return &m_table; }

  private:
    DSHash m_table;
};

}  // namespace tarvo::test
