/*
 * Writes a focus snapshot as one JSON object, through a temporary writer that lives until the
 * chained `end` returns.
 */
#include "model/finished_task.h"

#include "base/json/writer.h"

namespace voxella::model {

void write_json(std::string& out, const FocusSnapshot& focus) {
  base::json::ObjectWriter(out)
      .field("app_name", focus.app_name)
      .field("app_executable", focus.app_executable)
      .field("window_title", focus.window_title)
      .end();
}

}  // namespace voxella::model
