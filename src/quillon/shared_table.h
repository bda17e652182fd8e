#pragma once

// The file table as the event loop and the listing task share it: one lock,
// held only while one answer or one listing is copied out.

#include <mutex>

#include "quillon/file_table.h"

namespace quillon {

struct SharedTable {
  explicit SharedTable(Quillon t) : table(std::move(t)) {}

  std::mutex mutex;
  Quillon table;
};

}  // namespace quillon
