/*
 * Formats the summary line from the status fields; booleans print as true or false.
 */
#include "discovery/pipeline_status.h"

namespace corvane {

std::string PipelineStatus::display() const {
  return fmt::format("Pipeline '{}': {}/{} shards, {} replicas, complete: {}, entry: {}, exit: {}", cluster_name,
                     known_shards, expected_shards, replicas, complete, has_entry, has_exit);
}

}  // namespace corvane
